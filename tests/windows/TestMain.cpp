// The entry of the Windows test programs: as every program of the host, the library search
// is confined first (platform/DynLib.h), so the tests load libraries as the host does.
#include <gtest/gtest.h>

#include <cstdio>

#include "platform/DynLib.h"

int main(int argc, char** argv) {
    if (!DynLibRestrictSearch()) {
        std::fprintf(stderr, "The library search could not be confined: %s\n", DynLibLastErrorMessage().c_str());
        return 1;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
