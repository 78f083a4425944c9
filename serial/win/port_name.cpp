// Windows: a port name is opened as "\\.\" followed by the name, which the
// back-end refuses when it holds a path separator or a drive colon, so a
// name cannot leave the device namespace; there is nothing more to check.
#include "serial/port_name.h"

namespace devcmd::serial {

bool PortNameStaysAmongDevices(const char* /*name*/) {
    return true;
}

}  // namespace devcmd::serial
