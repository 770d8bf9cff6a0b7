// Boost.JSON and Boost.URL built from their sources for the Windows build.
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
