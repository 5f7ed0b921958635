// A module that only shows that it was loaded: it creates the file that CORVANE_MARKER_FILE
// names. The OpenSSL configuration tests name it as a provider module.
#include <cstdlib>
#include <fstream>

namespace {

struct Marker {
    Marker()
    {
        if (const char* path = std::getenv("CORVANE_MARKER_FILE")) {
            std::ofstream(path) << "loaded\n";
        }
    }
};

const Marker marker;

} // namespace
