// Classification of a printer from its name and driver: label printer or
// not, its likely command language and resolution, one-language models.
#pragma once

#include <string>

#include "printer/printer.hpp"

namespace zm::printer {

// Fills IsLabel and GuessedDPI (always overwritten), GuessedLanguage and
// OneLanguage (only ever set, never cleared).
Info Classify(Info info);

// s without surrounding white space.
std::string Trim(const std::string& s);

// True when the name or driver text names MERTECH.
bool IsMertech(const std::string& nameAndDriver);

}  // namespace zm::printer
