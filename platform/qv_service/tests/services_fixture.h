#pragma once

#include <gtest/gtest.h>

#include <string>

#include "oem/helpers/service_locator/root_service_locator.h"
#include "oxa/rtl/conversion.h"
#include "oxa/rtl/exceptions.h"
#include "testing/paths.h"

namespace qv_service_test {

inline std::string ServicesLibrary() { return vextest::DistPath("libqv_service.so").string(); }

inline std::string Utf8(const oxa::u16string_t& text) {
    std::string out;
    oxa::Utf16ToUtf8Converter::Convert(text.data(), text.data() + text.size(), out);
    return out;
}

// The shipped library, loaded as an SDK engine loads it.
class ServicesTest : public ::testing::Test {
protected:
    oem::helpers::RootServiceLocator root{nullptr, ServicesLibrary().c_str()};
    oxa::IServiceLocator* locator() const { return root.get(); }
};

}  // namespace qv_service_test
