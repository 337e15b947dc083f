#pragma once
// Resources compiled into the program (kexo_add_resources in cmake/KexoBuild.cmake): on
// Windows the program file's own RCDATA resources, elsewhere tables the build generates and
// registers here at start-up.

#include <cstddef>
#include <string_view>

struct TResourceEntry {
    const char* name;
    const unsigned char* data;
    size_t size;
};

// Called by the generated table of a target; later registrations of a name win, also over
// the program file's own resources.
bool RegisterResources(const TResourceEntry* table, size_t count);
// Finds a resource by name without regard to case: the registered tables first, then the
// resources of the program file. The bytes stay valid for the life of the process.
bool FindResource(std::string_view name, std::string_view& bytes);
// The resources of the program file alone (none where the system keeps none in it).
bool FindProgramFileResource(std::string_view name, std::string_view& bytes);
