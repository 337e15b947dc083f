#pragma once
// What the demo plugin reads of the system it runs on; one implementation per system.

#include <string>

namespace kexo_sample {

struct TSystemFacts {
    std::string System;   // "Linux", "Windows"
    std::string Release;  // the kernel's release, or Windows' major.minor.build
    std::string Machine;  // the processor architecture
};
// Empty fields where the system does not say.
TSystemFacts ReadSystemFacts();

// The machine's own identifier, as the system keeps it for the installation; "" when it has
// none the plugin can read.
std::string ReadMachineId();

}  // namespace kexo_sample
