// Boost.URL's sources, compiled once into the Windows build (Debian ships the
// library only for the build machine).
#include <boost/url/src.hpp>
