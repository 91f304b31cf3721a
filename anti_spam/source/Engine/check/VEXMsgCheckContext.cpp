/*
 * Sets up, resets and tears down the state of one message check, and stores the attributes,
 * registers, rate and quarantine texts that go with it. Construct fills the context step by step
 * and leaves most failures as a code in result_, so a context can exist although a step failed.
 * PrepareRecheck later swaps in new settings and lists without building the headers again.
 * Attributes live in two string buffers, one for names and one for values, and settings, envelope
 * and engine facts reach them as text through SetAttribute. ReleaseOwned is the release path
 * shared by the destructor and a throwing constructor.
 */
#include "VEXMsgCheckContext.h"

#include <sys/utsname.h>
#include <zlib.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

#include "DIdavo/VEXError.h"
#include "DIdavo/vex_log.h"
#include "DIdavo/VexMemory.h"
#include "EngineVersion.h"
#include "VEXCloudTransportClient.h"
#include "VEXDNSBLListImpl.h"
#include "content_interpreter.h"
#include "msg_context_internal.h"

using msgctx::kSourcePath;

// Bases are built before any member, so they take environment->allocator and not allocator_, which
// is not set yet at that point. The buffers among the members do take allocator_, so it has to
// stay declared ahead of them. Two of the bases get a null lantrel when use_lantrel is 0, while
// lantrel_ keeps the pointer either way. settings and environment are dereferenced and must not be
// null.
VEXMsgCheckContext::VEXMsgCheckContext(
    ContentInterpreter* interpreter, const VEXEnvelope* envelope, const VEXCheckSettings* settings,
    const VEXUserLists* user_lists, const VEXAddressBook* address_book,
    const VEXInternalAttributes* internal_attributes, uint64_t pqm_value, uint64_t pqm_unread, void* content_filter,
    IVHBase* ivh_base, const VEXCheckEnvironment* environment, const dns_checker* template_checker, lua_State* L,
    LantrelSessionContext* lantrel, dynamic_context_t* library_context, VEXLocalBase* local_base,
    void* ivh_library_data, DnsResolver::IResolver* spf_data, darod::ISearcher* searcher,
    uspoofing::Checker* spoof_checker, const char* in_quarantine)
    : msgctx_bases::PQMCheckContext(library_context, &environment->allocator, interpreter, pqm_value, 0, 0, 0, 0,
                                    pqm_unread, searcher),
      msgctx_bases::IVHCheckContext(ivh_base, interpreter, library_context, environment->allocator,
                                    settings->use_IVH != 0, 3, settings->use_lantrel != 0 ? lantrel : nullptr,
                                    ivh_library_data),
      msgctx_bases::DNSCheckContext(library_context, environment->allocator, environment->resolver, spf_data,
                                    template_checker, envelope, settings->use_DNS != 0, settings->use_SPF != 0,
                                    settings->use_SURBL != 0, settings->use_SURBL_default_list != 0,
                                    settings->use_DNSBL != 0, settings->use_DNSBL_default_list != 0,
                                    settings->DNS_timeout_in_ms),
      msgctx_bases::CFLibCheckContext(library_context, environment->allocator, interpreter, content_filter, settings,
                                      settings->use_lantrel != 0 ? lantrel : nullptr),
      allocator_(environment->allocator),
      library_context_(library_context),
      interpreter_(interpreter),
      envelope_(envelope),
      internal_attributes_(internal_attributes),
      environment_(*environment),
      lua_(L),
      lantrel_(lantrel),
      local_base_(local_base),
      spoof_checker_(spoof_checker),
      service_(allocator_),
      white_phrases_found_(allocator_, 4096, 4096, 4096, 10),
      black_phrases_found_(allocator_, 4096, 4096, 4096, 10),
      white_emails_found_(allocator_, 4096, 4096, 4096, 10),
      black_emails_found_(allocator_, 4096, 4096, 4096, 10),
      attribute_names_(allocator_, 4096, 4096, 4096, 10),
      attribute_values_(allocator_, 4096, 4096, 4096, 10),
      headers_(allocator_, library_context),
      system_name_(allocator_),
      statistics_(allocator_),
      in_quarantine_(allocator_),
      out_quarantine_(allocator_),
      cloud_transport_(environment->cloud_transport) {
    // Stays ahead of the try block, because ReleaseOwned frees names_ whichever step of Construct
    // throws.
    ByteBuffer::Init(&names_, allocator_, 4096, 4096, 4096);
    // A step that throws leaves no destructor to run; what it owned goes here.
    try {
        Construct(settings, user_lists, address_book, in_quarantine);
    } catch (...) {
        ReleaseOwned();
        // The exception goes on to the creator, and the language then destroys the bases and
        // members already built.
        throw;
    }
}

// Failures end in two ways. Running out of memory for the quarantine text throws, so no object
// comes into being. The checked steps after it store a code in result_ and return, so the object
// is complete, the later steps have not run, and the destructor does the releasing. The creator
// therefore has to look at result_ before using the context.
void VEXMsgCheckContext::Construct(const VEXCheckSettings* settings, const VEXUserLists* user_lists,
                                   const VEXAddressBook* address_book, const char* in_quarantine) {
    if (in_quarantine != nullptr && in_quarantine_.Assign(in_quarantine, -1) != VEX_OK)
        throw VEXErrorException(VEX_ERROR_NO_MEMORY);

    // The context keeps its own copy, because PrepareRecheck compares the next settings with it to
    // find out what changed.
    settings_ = static_cast<VEXCheckSettings*>(VEXMalloc(allocator_, sizeof(VEXCheckSettings)));
    if (settings_ == nullptr) {
        result_ = VEX_ERROR_NO_MEMORY;
        return;
    }
    *settings_ = *settings;

    if (!headers_.Build(interpreter_->GetMimeParser())) {
        vex_log_error("VEXMsgCheckContext: AddOldHeaders error");
        result_ = VEX_ERROR_INTERNAL;
        return;
    }
    if (int rc = AddMimeData(); rc != VEX_OK) {
        vex_log_error("VEXMsgCheckContext: AddMimeData error (%d)", rc);
        result_ = rc;
        return;
    }
    if (internal_attributes_ != nullptr && SetOptionsAttributes(internal_attributes_) != VEX_OK) {
        vex_log_error("VEXMsgCheckContext: SetOptionsAttributes error (%d)", VEX_ERROR_NO_MEMORY);
        result_ = VEX_ERROR_NO_MEMORY;
        return;
    }
    if (int rc = Reconfigure(user_lists); rc != VEX_OK) {
        vex_log_error("VEXMsgCheckContext: Reconfigure error (%d)", rc);
        result_ = rc;
        return;
    }
    if (CopyAddressBook(address_book) != VEX_OK) {
        result_ = VEX_ERROR_NO_MEMORY;
        return;
    }
    SetEnvelopeAttributes();
    SetSettingsAttributes(settings_);
    // Only type 1 gets a client. CreateCloudClient has no return value, so the null pointer is the
    // sign of failure, and it is reported as lack of memory.
    if (settings_->cloud_transport_type == 1) {
        CreateCloudClient();
        if (cloud_client_ == nullptr) {
            result_ = VEX_ERROR_NO_MEMORY;
            return;
        }
    }
    ReadMinLongShinglesCount();
    std::memset(image_stats_, 0, sizeof image_stats_);
}

VEXMsgCheckContext::~VEXMsgCheckContext() { ReleaseOwned(); }

// Has to cope with a context that Construct left half filled, so it cannot assume that any step
// was reached. The pointers freed here are set to null afterwards, which keeps a repeated call
// from freeing the same block twice.
void VEXMsgCheckContext::ReleaseOwned() {
    VEXFree(allocator_, recipients_text_);
    VEXFree(allocator_, senders_);
    VEXFree(allocator_, settings_);
    recipients_text_ = nullptr;
    senders_ = nullptr;
    settings_ = nullptr;
    service_.Clear();
    DestroyCloudClient();
    DestroyEntityIterator();
    FreeAddressBook();
    VEXFree(allocator_, name_offsets_);
    VEXFree(allocator_, part_sizes_);
    name_offsets_ = nullptr;
    part_sizes_ = nullptr;
    ByteBuffer::Free(&names_);
    names_.data = nullptr;
    DestroyUrlLists();
}

// Replaces the client instead of reusing it, so a recheck starts without the strings and response
// of the check before. Without a factory in the environment, cloud_client_ stays null.
void VEXMsgCheckContext::CreateCloudClient() {
    DestroyCloudClient();
    if (environment_.make_cloud_client != nullptr) cloud_client_ = environment_.make_cloud_client(allocator_);
}

void VEXMsgCheckContext::DestroyCloudClient() {
    // The object is destroyed and its memory returned through allocator_, the same allocator the
    // factory was handed, so a factory must take the client's memory from there.
    if (cloud_client_ != nullptr) DestroyAndFreeObjects(allocator_, cloud_client_, 1);
    cloud_client_ = nullptr;
}

// Needs a context whose settings_ was allocated, since the old values are read at once. The
// comparisons with settings_ must come before the new settings are copied over it, or no change
// would be seen. An error return leaves the context partly switched to the new configuration.
int VEXMsgCheckContext::PrepareRecheck(const VEXInternalAttributes* internal_attributes,
                                       const VEXCheckSettings* settings, const VEXUserLists* user_lists,
                                       const VEXAddressBook* address_book, const char* in_quarantine) {
    statistics_.Assign(nullptr, 0);
    ClearUrlLists();
    // DNS work already done is kept for the recheck unless one of these seven settings differs.
    // For example, a DNS timeout going from 5000 to 3000 clears all three marks, while a change to
    // parse_html alone leaves them as they are.
    if (settings->use_DNS != settings_->use_DNS || settings->use_SPF != settings_->use_SPF ||
        settings->use_SURBL != settings_->use_SURBL ||
        settings->use_SURBL_default_list != settings_->use_SURBL_default_list ||
        settings->use_DNSBL != settings_->use_DNSBL ||
        settings->use_DNSBL_default_list != settings_->use_DNSBL_default_list ||
        settings->DNS_timeout_in_ms != settings_->DNS_timeout_in_ms) {
        runtime_filled_ = 0;
        main_done_ = 0;
        user_done_ = 0;
    }
    // The sender list and ip_from_ are dropped only when the header limit changes; with the same
    // limit the earlier findings stay.
    if (settings->received_headers_limit != settings_->received_headers_limit) {
        sender_count_ = 0;
        ip_from_ = IpFrom{};
    }
    // Goes before Reconfigure, which asks IsDNSOn to decide whether the user lists need a checker.
    DNSReconfigure(settings);
    if (int rc = Reconfigure(user_lists); rc != VEX_OK) {
        VEX_LOG_ERROR_INDICATION(kSourcePath);
        return rc;
    }
    // CopyAddressBook overwrites the array pointers without freeing them, so the old book has to
    // go first.
    FreeAddressBook();
    if (CopyAddressBook(address_book) != VEX_OK) return VEX_ERROR_NO_MEMORY;
    if (CFReconfigure(settings)) category_set_ = false;
    IVHReconfigure(settings);
    SetQRCodeEnabled(false);
    SetPdfQRCodeEnabled(false);
    ResetForRecheck(settings);
    if (internal_attributes != nullptr) {
        if (int rc = SetOptionsAttributes(internal_attributes); rc != VEX_OK) {
            VEX_LOG_ERROR_INDICATION(kSourcePath);
            return rc;
        }
    }
    service_.Clear();
    *settings_ = *settings;
    // Runs after the copy, so the rules read the settings of this recheck and not those of the
    // last one.
    SetSettingsAttributes(settings_);
    request_sent_ = false;
    if (settings_->cloud_transport_type == 1) {
        CreateCloudClient();
        if (cloud_client_ == nullptr) return VEX_ERROR_NO_MEMORY;
    }
    return AssignText(in_quarantine_, in_quarantine);
}

// Null and an empty string both clear the text, so a quarantine context from the previous check
// cannot survive into this one.
int VEXMsgCheckContext::AssignText(TEString<char>& text, const char* value) {
    if (value == nullptr || *value == '\0') {
        text.Assign(nullptr, 0);
        return VEX_OK;
    }
    return text.Assign(value, -1) == VEX_OK ? VEX_OK : VEX_ERROR_NO_MEMORY;
}

// Frees exactly address_count_ strings, so the count must never exceed the entries really filled.
// Resetting the count and the cursor along with the pointers leaves an empty book that
// CopyAddressBook can fill.
void VEXMsgCheckContext::FreeAddressBook() {
    for (size_t i = 0; i < address_count_; ++i) VEXFree(allocator_, address_book_[i]);
    VEXFree(allocator_, address_book_);
    VEXFree(allocator_, address_lengths_);
    address_book_ = nullptr;
    address_lengths_ = nullptr;
    address_count_ = 0;
    address_cursor_ = 0;
}

// Expects an empty book on entry. A null or empty source is no error and just leaves the book
// empty. The strings are duplicated and their lengths stored beside them, so the caller's book is
// not referred to afterwards.
int VEXMsgCheckContext::CopyAddressBook(const VEXAddressBook* book) {
    address_cursor_ = 0;
    if (book == nullptr || book->count == 0 || book->emails == nullptr) return VEX_OK;
    address_book_ = vex::NewZeroedArray<char*>(allocator_, book->count);
    address_lengths_ = vex::NewZeroedArray<size_t>(allocator_, book->count);
    if (address_book_ == nullptr || address_lengths_ == nullptr) {
        FreeAddressBook();
        return VEX_ERROR_NO_MEMORY;
    }
    for (uint32_t i = 0; i < book->count; ++i) {
        address_book_[i] = VEXStrdup(allocator_, book->emails[i]);
        if (address_book_[i] == nullptr) {
            // Tells FreeAddressBook how many strings exist. If the fourth copy fails, i is 3 and
            // entries 0 to 2 are freed.
            address_count_ = i;
            FreeAddressBook();
            return VEX_ERROR_NO_MEMORY;
        }
        address_lengths_[i] = std::strlen(address_book_[i]);
    }
    // Set only once every copy has succeeded, so a nonzero count stands for a complete book.
    address_count_ = book->count;
    return VEX_OK;
}

// Takes over new user lists for a first check or a recheck. Only the pointer is stored. With DNS
// off it stops after clearing the match sets and leaves the user checker and user_done_ untouched.
int VEXMsgCheckContext::Reconfigure(const VEXUserLists* user_lists) {
    user_lists_ = user_lists;
    // Clearing walks every bucket of the four sets, so sets no match has touched are left alone.
    if (match_sets_used_) {
        white_phrases_found_.Clear();
        black_phrases_found_.Clear();
        white_emails_found_.Clear();
        black_emails_found_.Clear();
        match_sets_used_ = false;
    }
    if (!IsDNSOn()) return VEX_OK;
    // The old checker goes first, so a failure below, or a null user_lists, does not leave one
    // built from the previous lists.
    SetUserChecker(nullptr);
    user_done_ = 0;
    if (user_lists == nullptr) return VEX_OK;
    int err = VEX_OK;
    dns_checker* checker = dns_checker_create(allocator_, &err, 1);
    if (checker == nullptr) {
        VEX_LOG_ERROR_INDICATION(kSourcePath);
        // A null checker with err still at VEX_OK counts as lack of memory, so this path cannot
        // report success.
        return err != VEX_OK ? err : VEX_ERROR_NO_MEMORY;
    }
    // Handed over before the lists are added, which is why the error returns below do not destroy
    // it themselves.
    SetUserChecker(checker);
    // One counter is passed by address to both list calls, so the second call goes on from
    // whatever the first left in it.
    int id = 0;
    // The cast is unchecked: both user lists must really be VEXDNSBLListImpl objects.
    if (auto* dnsbl = static_cast<VEXDNSBLListImpl*>(GetUserDNSBLList())) {
        if (int rc = AddVEXDNSBLList(dnsbl, checker, &id); rc != VEX_OK) {
            VEX_LOG_ERROR_INDICATION(kSourcePath);
            return rc;
        }
    }
    if (auto* surbl = static_cast<VEXDNSBLListImpl*>(GetUserSURBLList())) {
        if (int rc = AddVEXSURBLList(surbl, checker, &id); rc != VEX_OK) {
            VEX_LOG_ERROR_INDICATION(kSourcePath);
            return rc;
        }
    }
    return VEX_OK;
}

// Null is an error here, while both callers treat null as having no options and test for it first.
// Attributes set before a failure stay set.
int VEXMsgCheckContext::SetOptionsAttributes(const VEXInternalAttributes* internal_attributes) {
    if (internal_attributes == nullptr) return VEX_ERROR_INVALID_ARGUMENT;
    for (uint32_t i = 0; i < internal_attributes->count; ++i) {
        const VEXInternalAttribute& attribute = internal_attributes->items[i];
        // Rules know these names cut at 28 characters.
        char name[29];
        // The fixed part takes 19 characters, which leaves 9 for the number. Id 42 gives
        // INTERNAL_ATTRIBUTE_42, while 1234567890 is stored as INTERNAL_ATTRIBUTE_123456789.
        std::snprintf(name, sizeof name, "INTERNAL_ATTRIBUTE_%d", attribute.id);
        if (!SetAttributeInt(name, attribute.value)) return VEX_ERROR_NO_MEMORY;
    }
    return VEX_OK;
}

// Turns the settings into decimal text attributes under the names the rules use.
// cloud_transport_type stands apart from the two tables because it is signed and goes through
// SetAttributeInt.
bool VEXMsgCheckContext::SetSettingsAttributes(const VEXCheckSettings* s) {
    struct Field {
        const char* name;
        uint32_t value;
    };
    const Field before[] = {
        {"application_id", s->application_id},
        {"application_version_maj", s->application_version_maj},
        {"application_version_min", s->application_version_min},
        {"application_version_build", s->application_version_build},
        {"use_profiles", s->use_profiles},
        {"use_IVH", s->use_IVH},
        {"use_content_filtration", s->use_content_filtration},
        {"use_SPF", s->use_SPF},
        {"use_DNS", s->use_DNS},
        {"use_SURBL", s->use_SURBL},
        {"use_SURBL_default_list", s->use_SURBL_default_list},
        {"use_DNSBL", s->use_DNSBL},
        {"use_DNSBL_default_list", s->use_DNSBL_default_list},
        {"use_lantrel", s->use_lantrel},
        {"parse_plain_text", s->parse_plain_text},
        {"parse_html", s->parse_html},
        {"parse_pdf", s->parse_pdf},
        {"parse_msoffice", s->parse_msoffice},
        {"parse_rtf", s->parse_rtf},
        {"DNS_timeout_in_ms", s->DNS_timeout_in_ms},
        {"received_headers_limit", s->received_headers_limit},
        {"ips_offset", s->ips_offset},
        {"check_timeout", s->check_timeout},
    };
    const Field after[] = {
        {"use_cloud_verdict", s->use_cloud_verdict},
        {"use_cloud_notification", s->use_cloud_notification},
        {"cloud_verdict_timeout_in_ms", s->cloud_verdict_timeout_in_ms},
    };
    // Every field is set even after a failure; any failure makes the result false.
    bool all = true;
    for (const Field& field : before) {
        vex_log_flood("Msg attribute %hs = %lu", field.name, static_cast<unsigned long>(field.value));
        // The call stands to the left of && on purpose: with the operands swapped, the first
        // failure would skip all later fields.
        all = SetAttributeUInt(field.name, field.value) && all;
    }
    vex_log_flood("Msg attribute %hs = %li", "cloud_transport_type", static_cast<long>(s->cloud_transport_type));
    all = SetAttributeInt("cloud_transport_type", s->cloud_transport_type) && all;
    for (const Field& field : after) {
        vex_log_flood("Msg attribute %hs = %lu", field.name, static_cast<unsigned long>(field.value));
        all = SetAttributeUInt(field.name, field.value) && all;
    }
    return all;
}

// Adds what is known about the sender, the system and the engine. Without an envelope, only the
// attributes from os onwards are set. system_name_ is appended to and not cleared first, so a
// second run on the same context would double its text; PrepareRecheck does not call this method.
int VEXMsgCheckContext::SetEnvelopeAttributes() {
    if (envelope_ != nullptr) {
        if (envelope_->helo_name != nullptr) {
            vex_log_flood("Msg attribute helo_name = %hs", envelope_->helo_name);
            SetAttribute("helo_name", envelope_->helo_name);
        }
        if (envelope_->mail_from != nullptr) {
            vex_log_flood("Msg attribute mail_from = %hs", envelope_->mail_from);
            SetAttribute("mail_from", envelope_->mail_from);
            vex_log_flood("Msg attribute FROM = %hs", envelope_->mail_from);
            SetAttribute("FROM", envelope_->mail_from);
        }
        if (envelope_->client_name != nullptr) {
            vex_log_flood("Msg attribute client_name = %hs", envelope_->client_name);
            SetAttribute("client_name", envelope_->client_name);
        } else {
            // This default applies only when there is an envelope; with none, client_name is not
            // set here at all.
            vex_log_flood("Msg attribute client_name = unknown");
            SetAttribute("client_name", "unknown");
        }
        SetClientAddressAttribute();
        if (envelope_->recipients != nullptr && envelope_->recipients_count != 0) {
            // The recipients follow one another, each ending in its NUL.
            size_t total = 0;
            const char* at = envelope_->recipients;
            for (uint32_t i = 0; i < envelope_->recipients_count; ++i) {
                const size_t n = std::strlen(at);
                total += n;
                at += n + 1;
            }
            VEXFree(allocator_, recipients_text_);
            // The lengths leave out the terminators, and adding the count makes room for the
            // separators and the final NUL. Recipients "ab" and "cde" give 5 + 2 = 7 bytes,
            // exactly "ab;cde" with its NUL.
            recipients_text_ = static_cast<char*>(VEXMalloc(allocator_, total + envelope_->recipients_count));
            if (recipients_text_ == nullptr) return VEX_ERROR_NO_MEMORY;
            char* out = recipients_text_;
            at = envelope_->recipients;
            for (uint32_t i = 0; i < envelope_->recipients_count; ++i) {
                const size_t n = std::strlen(at);
                if (i != 0) *out++ = ';';
                std::memcpy(out, at, n);
                out += n;
                at += n + 1;
            }
            *out = '\0';
            vex_log_flood("Msg attribute rcpts_to = %hs", recipients_text_);
            SetAttribute("rcpts_to", recipients_text_);
        }
    }
    vex_log_flood("Msg attribute os = linux");
    SetAttribute("os", "linux");

    dwc::VersionInfoWithBuild version{};
    if (GetVEXEngineVersion(library_context_, &version) != 0) {
        vex_log_error("%hs: can't get ke version", "SetEnvelopeAttributes");
        // Leaving here also skips the system name, so system_name_ stays empty and
        // CheckQuarantineCRC then covers the sender alone.
        return VEX_ERROR_ENGINE_INIT;
    }
    char text[11];
    std::snprintf(text, sizeof text, "%lu.%lu.%lu.%lu", static_cast<unsigned long>(version.VersionMajor),
                  static_cast<unsigned long>(version.VersionMinor), static_cast<unsigned long>(version.VersionCrFix),
                  static_cast<unsigned long>(version.VersionBuild));
    vex_log_flood("Msg attribute VEX_VERSION = %hs", text);
    SetAttribute("VEX_VERSION", text);

    struct utsname names;
    if (uname(&names) == 0) {
        const char* parts[] = {names.sysname, names.nodename, names.release, names.version};
        for (int i = 0; i < 4; ++i) {
            // Joins the four parts with single spaces and puts none after the last.
            // CheckQuarantineCRC hashes this text, so a change to the parts, their order or the
            // separator changes the checksums it accepts.
            if (system_name_.Append(parts[i], -1) != VEX_OK || (i < 3 && system_name_.Append(" ", 1) != VEX_OK))
                return VEX_ERROR_NO_MEMORY;
        }
    }
    if (system_name_.Length() > 0) {
        vex_log_flood("Msg attribute MAIL_ATTR_SYSTEM_NAME = %hs", system_name_.Data());
        SetAttribute("system_name", system_name_.Data());
    }
    if (library_context_ != nullptr && library_context_->version_text != nullptr) {
        vex_log_flood("Msg attribute MAIL_ATTR_VEX_PLUGINS_VERSION = %hs", library_context_->version_text);
        SetAttribute("VEX_PLGS_VERSION", library_context_->version_text);
        vex_log_debug("Plugins versions: %hs", library_context_->version_text);
    }
    return VEX_OK;
}

// The longest value, -2147483648, takes 11 characters, so the conversion fits in the buffer and
// ptr marks where the NUL belongs.
bool VEXMsgCheckContext::SetAttributeInt(const char* name, int32_t value) {
    char text[16];
    *std::to_chars(text, text + sizeof text - 1, value).ptr = '\0';
    return SetAttribute(name, text);
}

// At most 10 digits, as in 4294967295. It is separate from the signed form so that values above
// 2147483647 do not come out negative.
bool VEXMsgCheckContext::SetAttributeUInt(const char* name, uint32_t value) {
    char text[16];
    *std::to_chars(text, text + sizeof text - 1, value).ptr = '\0';
    return SetAttribute(name, text);
}

// Stores the value in one buffer and its offset, dressed as a pointer, as the data of the name in
// the other. A null value removes the attribute and returns true whatever Remove reports.
bool VEXMsgCheckContext::SetAttribute(const char* name, const char* value) {
    if (name == nullptr) {
        vex_log_error("VEXMsgCheckContext::SetAttribute: attribute is NULL");
        return false;
    }
    if (value == nullptr) {
        attribute_names_.Remove(name);
        vex_log_debug("VEXMsgCheckContext::SetAttribute: attribute '%hs' removed", name);
        return true;
    }
    // The value goes in before the name is touched, so if this fails, the name still leads to its
    // earlier value.
    const uint64_t offset = attribute_values_.Add(value, reinterpret_cast<void*>(1));
    if (offset == UniqueStringsBuffer::kNoOffset) {
        vex_log_error("VEXMsgCheckContext::SetAttribute: can't add value '%hs' for attribute '%hs'", value, name);
        vex_log_error_indication(kSourcePath, 920);
        return false;
    }
    // The data is an offset and must never be dereferenced; GetAttribute casts it back to a number
    // and looks the string up.
    if (attribute_names_.Set(name, reinterpret_cast<void*>(static_cast<uintptr_t>(offset))) ==
        UniqueStringsBuffer::kNoOffset) {
        vex_log_error("VEXMsgCheckContext::SetAttribute: can't add attribute '%hs'", name);
        vex_log_error_indication(kSourcePath, 928);
        return false;
    }
    return true;
}

// The parse's issues, one "LEVEL: text" line each, so that a rule can tell a message the parser
// stopped on (its parts cap) from one it read through.
bool VEXMsgCheckContext::SetMimeIssuesAttribute() {
    const MimeIssueList& issues = interpreter_->GetMimeParser()->Issues();
    // A parse without issues leaves the attribute unset, and that counts as success.
    if (issues.Count() == 0) return true;
    TEString<char> text(allocator_);
    for (const MimeIssueList::Issue* i = issues.First(); i != nullptr; i = i->next) {
        const char* level = MimeIssueList::LevelText(i->level);
        if (text.Append(level, std::strlen(level)) != VEX_OK || text.Append(": ", 2) != VEX_OK ||
            text.Append(i->text, std::strlen(i->text)) != VEX_OK || text.Append("\n", 1) != VEX_OK)
            return false;
    }
    return SetAttribute("mime_issues", text.Data());
}

// Looks up an attribute, null when there is none. The first call after the message is complete
// also works out the attributes that depend on the whole message, whichever name was asked for, so
// a failure in that step gives null even for an unrelated name.
const char* VEXMsgCheckContext::GetAttribute(const char* name) {
    if (name == nullptr) {
        vex_log_error("VEXMsgCheckContext::GetAttribute: attribute is NULL");
        return nullptr;
    }
    if (!message_sizes_set_ && IsMessageComplete()) {
        try {
            const auto message_size = static_cast<uint32_t>(interpreter_->GetMessageSize());
            vex_log_flood("Msg attribute message_size = %u", message_size);
            if (!SetAttributeInt("message_size", static_cast<int32_t>(message_size))) {
                vex_log_error_indication(kSourcePath, 870);
                return nullptr;
            }
            const auto body_size = static_cast<uint32_t>(interpreter_->GetBodySize());
            vex_log_flood("Msg attribute msg_body_size = %u", body_size);
            if (!SetAttributeInt("msg_body_size", static_cast<int32_t>(body_size))) {
                vex_log_error_indication(kSourcePath, 878);
                return nullptr;
            }
            if (!SetMimeIssuesAttribute()) return nullptr;
            // Set only after both sizes and the issues are stored, so a failed attempt is repeated
            // on the next call.
            message_sizes_set_ = true;
        } catch (const VEXErrorException& e) {
            vex_log_error("%hs: VEXErrorException: %hs", "SetMsgAttributes", e.what());
            return nullptr;
        }
    }
    void* stored = nullptr;
    if (attribute_names_.Find(name, nullptr, &stored) != 1) return nullptr;
    // The text belongs to attribute_values_ and is not a copy for the caller; it must not be used
    // after DelAllAttributes.
    return attribute_values_.StringAt(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(stored)));
}

// Unlike SetAttribute with a null value, this passes on a failed removal as false. The value's
// text stays in attribute_values_.
bool VEXMsgCheckContext::DelAttribute(const char* name) {
    if (name == nullptr) {
        vex_log_error("VEXMsgCheckContext::DelAttribute: attribute is NULL");
        return false;
    }
    if (attribute_names_.Remove(name) != 0) {
        vex_log_error_indication(kSourcePath, 972);
        return false;
    }
    return true;
}

// Both buffers are cleared together because the names hold offsets into the values; clearing only
// the values would leave names leading to strings that are gone.
void VEXMsgCheckContext::DelAllAttributes() {
    attribute_names_.Clear();
    attribute_values_.Clear();
}

// Valid indexes are 0 to 1023. One outside them reads as 0, which a caller cannot tell from a
// register holding 0.
int VEXMsgCheckContext::GetRegister(unsigned index) { return index < 1024 ? registers_[index] : 0; }

bool VEXMsgCheckContext::SetRegister(unsigned index, int value) {
    if (index >= 1024) return false;
    registers_[index] = value;
    return true;
}

bool VEXMsgCheckContext::AddRegister(unsigned index, int delta) {
    if (index >= 1024) return false;
    // Added as unsigned so that overflow wraps, where signed overflow would be undefined:
    // 2147483647 plus 1 gives -2147483648.
    registers_[index] = static_cast<int32_t>(static_cast<uint32_t>(registers_[index]) + static_cast<uint32_t>(delta));
    return true;
}

// A rate outside -1000 to 1000 is refused and the old one kept, whereas AddRate clamps to the same
// bounds.
bool VEXMsgCheckContext::SetRate(int rate) {
    if (rate < -1000 || rate > 1000) return false;
    rate_ = rate;
    return true;
}

bool VEXMsgCheckContext::AddRate(int delta) {
    // Summed in 64 bits so that a very large delta cannot overflow before the clamp. A rate of 900
    // plus 300 becomes 1000, and adding -50 then gives 950, not 1150.
    const int64_t sum = static_cast<int64_t>(rate_) + delta;
    rate_ = static_cast<int32_t>(sum < -1000 ? -1000 : sum > 1000 ? 1000 : sum);
    return true;
}

void VEXMsgCheckContext::Logger(unsigned level, const char* text) {
    // The text is passed as an argument and not as the format, so percent signs in it are printed
    // as they are.
    vex_log(static_cast<int>(level), "%hs", text != nullptr ? text : "");
}

unsigned VEXMsgCheckContext::AddExecutedRule(const char* rule_id, int value) {
    if (rule_id == nullptr) {
        vex_log_error("VEXMsgCheckContext::AddExecutedRule: rule_id is NULL");
        return VEX_ERROR_INVALID_ARGUMENT;
    }
    return static_cast<unsigned>(service_.AddExecutedRule(rule_id, value));
}

// The old text is dropped first, so a failed copy does not leave the statistics of an earlier
// document to be read by GetLuaStatisticsInfo.
unsigned VEXMsgCheckContext::SaveDocumentStatistics(const char* text) {
    statistics_.Assign(nullptr, 0);
    if (text == nullptr) return VEX_OK;
    return statistics_.Assign(text, -1) == VEX_OK ? VEX_OK : VEX_ERROR_NO_MEMORY;
}

// Gives an empty string for a text that was not set, so callers need no null test; the two getters
// below do the same.
const char* VEXMsgCheckContext::GetInQuarantineContext() const {
    return in_quarantine_.Data() != nullptr ? in_quarantine_.Data() : "";
}

unsigned VEXMsgCheckContext::SetOutQuarantineContext(const char* text) {
    if (text == nullptr) {
        out_quarantine_.Assign(nullptr, 0);
        return VEX_OK;
    }
    return out_quarantine_.Assign(text, -1) == VEX_OK ? VEX_OK : VEX_ERROR_NO_MEMORY;
}

const char* VEXMsgCheckContext::GetLuaStatisticsInfo() const {
    return statistics_.Data() != nullptr ? statistics_.Data() : "";
}

const char* VEXMsgCheckContext::GetOutQuarantineContext() const {
    return out_quarantine_.Data() != nullptr ? out_quarantine_.Data() : "";
}

// Recomputes the CRC-32 over the system name directly followed by the envelope sender and compares
// it with crc. Either part may be absent. Since the system name includes the host name and kernel
// release, a checksum made on another machine or before a kernel update normally does not match.
unsigned VEXMsgCheckContext::CheckQuarantineCRC(unsigned crc) {
    // A missing envelope gives the same code as a mismatch, so the caller cannot tell the two
    // apart.
    if (envelope_ == nullptr) return VEX_ERROR_INVALID_DATA;
    try {
        TEString<char> text(allocator_);
        if (system_name_.Length() > 0 && text.Append(system_name_.Data(), system_name_.Length()) != VEX_OK)
            throw VEXErrorException(VEX_ERROR_NO_MEMORY);
        if (envelope_->mail_from != nullptr && text.Append(envelope_->mail_from, -1) != VEX_OK)
            throw VEXErrorException(VEX_ERROR_NO_MEMORY);
        // The text may have no buffer when both parts are absent. The CRC-32 of zero bytes is 0,
        // so then only a crc of 0 matches.
        const auto* bytes = reinterpret_cast<const Bytef*>(text.Data() != nullptr ? text.Data() : "");
        const uLong computed = crc32(0L, bytes, static_cast<uInt>(text.Length()));
        return static_cast<unsigned>(computed) == crc ? VEX_OK : VEX_ERROR_INVALID_DATA;
    } catch (const VEXErrorException& e) {
        vex_log_error("Exception in %hs. %hs", "CheckQuarantineCRC", e.what());
        // The exception's own code is kept, so lack of memory is not mistaken for a wrong
        // checksum; the other exceptions end in VEX_ERROR_UNSPECIFIED below.
        return static_cast<unsigned>(e.code);
    } catch (const std::exception& e) {
        vex_log_error("Exception in %hs. %hs", "CheckQuarantineCRC", e.what());
    } catch (...) {
        vex_log_error("Unkown exception in %hs", "CheckQuarantineCRC");
    }
    return VEX_ERROR_UNSPECIFIED;
}
