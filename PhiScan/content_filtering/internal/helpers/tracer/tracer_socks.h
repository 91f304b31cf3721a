#pragma once

// A tracer that puts a fixed prefix before every line of the tracer it wraps. The prefix goes into
// room the host reserves with the record, so nothing is allocated per line.

#include "oxa/rtl/object.h"
#include "oxa/rtl/object_impl.h"
#include "oxa/rtl/service_strategy.h"
#include "oxa/rtl/string.h"

namespace cf {

class TracerSocks : public oxa::ITracer, public oxa::ObjectRootEx<oxa::StoreServiceStrategy>, public oxa::NonCopyable {
public:
    using Interfaces = oxa::Interfaces<oxa::ITracer>;

    explicit TracerSocks(oxa::IServiceLocator* locator);

    // The prefix is `text` and then `separator`; a null or empty text throws LogicError.
    static oxa::RefPtr<oxa::ITracer> Create(oxa::IServiceLocator* locator, const char* text, char separator);

    oxa::result_t OpenRecord(int32_t level, char** record, size_t size) override;
    void CommitRecord(char* record, size_t length) override;

private:
    oxa::RefPtr<oxa::ITracer> inner_;
    oxa::string_t prefix_;
};

}  // namespace cf
