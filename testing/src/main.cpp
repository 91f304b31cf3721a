#include <clocale>

#include <gmock/gmock.h>

int main(int argc, char** argv) {
    // Tests that need a locale set it themselves; everything else runs under "C".
    std::setlocale(LC_ALL, "C");
    ::testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
