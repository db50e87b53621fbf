// Boost.URL's compiled parts, where no built library of it is at hand.
#include <boost/url/src.hpp>
