/*
 * Hands the process's arguments to the application and returns its status.
 */
#include "app/app.hpp"

int main(int argc, char** argv) { return zm::app::Main(argc, argv); }
