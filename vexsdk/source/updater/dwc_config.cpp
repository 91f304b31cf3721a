/*
 * Tells the updater's subscribers that the cloud client's configuration changed. Five file names
 * are worked out first, each from the environment service or from a built-in default, and sent in
 * one files event; the component event follows only if that succeeded. Both events get pointers to
 * a local record, valid only during the call.
 */
#include "updater/dwc_config.h"

#include "updater/updater_interfaces.h"
#include "updater/updater_text.h"
#include "updater_environment.h"

namespace vexsdk::updater_impl {

std::array<oxa::u16string_t, 5> GetDwcClientConfigNames(oxa::IServiceLocator* locator) {
    // The two tables are matched by index, so an entry added or moved in one needs the same change
    // in the other.
    static constexpr const char16_t* kPlaceholders[] = {u"%DwcClntPackedConfigName%", u"%DwcClntConfigName%",
                                                        u"%DwcClntKeysFileName%", u"%DwcHlpPackedFileName%",
                                                        u"%DwcHlpFileName%"};
    static constexpr const char16_t* kDefaults[] = {u"dwc_client2.xms", u"dwc_client2.xml", u"dwccliwin32keys.dat",
                                                    u"dwc_helper.xms", u"dwc_helper.xml"};
    oxa::RefPtr<IUpdaterEnvironment> environment;
    // The lookup result is ignored on purpose of the fallback: without the service, all five names
    // come from the defaults.
    oxa::GetService(locator, environment);
    std::array<oxa::u16string_t, 5> names;
    for (size_t i = 0; i < names.size(); ++i) {
        const oxa::u16string_t placeholder(kPlaceholders[i]);
        oxa::u16string_t expanded;
        // Text that comes back unchanged counts as unknown: "%DwcHlpFileName%" expanding to itself
        // yields "dwc_helper.xml".
        if (environment && oxa::Succeeded(environment->Expand(placeholder.c_str(), &expanded)) &&
            expanded != placeholder) {
            names[i] = expanded;
        } else {
            names[i] = oxa::u16string_t(kDefaults[i]);
        }
    }
    return names;
}

oxa::result_t UpdateDWCConfig(oxa::IServiceLocator* locator) {
    oxa::RefPtr<oxa::ITracer> tracer;
    oxa::GetService(locator, tracer);
    TraceLine(tracer.get(), 700, "dwcclnt\tUpdateDWCConfig is called");
    oxa::RefPtr<::updater::IUpdaterEvents> events;
    if (oxa::Failed(oxa::GetService(locator, events)) || !events) {
        TraceLine(tracer.get(), 700, "dwcclnt\tError in UpdateDWCConfig");
        return oxa::result::UnspecifiedError;
    }
    ::updater::DwcConfigUpdate update;
    for (const oxa::u16string_t& name : GetDwcClientConfigNames(locator)) {
        update.files.push_back(oxa::UpdaterVariable(name.c_str(), u"", 1));
    }
    update.component = oxa::u16string_t(u"DWC");
    const oxa::result_t rc = events->OnFilesChanged(&update);
    if (oxa::Failed(rc)) {
        TraceLine(tracer.get(), oxa::trace_level::Error, "dwcclnt\tUpdateDWCConfig failed!!!");
    } else {
        // The answer to this event is dropped; the caller gets the code of the files event.
        events->OnComponentUpdated(&update.component);
    }
    return rc;
}

}  // namespace vexsdk::updater_impl
