// The compiled part of the URL parser, built into this library instead of linked from a separate one.
#include <boost/url/src.hpp>
