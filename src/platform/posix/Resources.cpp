#include "platform/Resources.h"

// An ELF program carries no resources of its own: the build registers generated tables.
bool FindProgramFileResource(std::string_view, std::string_view&) { return false; }
