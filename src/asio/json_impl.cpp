// Boost.JSON's compiled parts, where no built library of it is at hand.
#include <boost/json/src.hpp>
