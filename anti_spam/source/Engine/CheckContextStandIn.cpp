// STAND-IN for the message check context; see CheckContextStandIn.h.

#include "CheckContextStandIn.h"

#include "VEXHeaders.h"
#include "lua_bindings.h"
#include "lua_modules.h"
#include "tolua/tolua.h"
#include "tolua/wrap.h"

#include <lua.hpp>

// The by-value results of the rule interface, as empty records for the stand-in alone.
struct MimeReceivedIterator {};
struct ShinglesArr {};
struct query_res_t {};

// The name string must stay equal to the one GetHeaders checks self against and the one Register
// opens as a module.
VEX_TOLUA_TYPE(InterpreterAPI, "InterpreterAPI");

// Copies the struct, but its members are pointers, so what they point to has to outlive the
// context or be replaced through Reinit or the setters.
StandInCheckContext::StandInCheckContext(const CheckContextInputs& inputs) : inputs_(inputs) {}
// Destroying headers_ needs the full VEXHeaders type, which this source file includes.
StandInCheckContext::~StandInCheckContext() {}

// Swaps five of the inputs and leaves the rest alone. Registers, rate, attributes and added
// headers also carry over from the previous run.
void StandInCheckContext::Reinit(CheckOptionList* options, EngineCheckOptions* check_options, void* user_lists,
                                 void* string_list, const char* check_text) {
    inputs_.options = options;
    inputs_.check_options = check_options;
    inputs_.user_lists = user_lists;
    inputs_.string_list = string_list;
    inputs_.check_text = check_text;
}

// Valid indexes are 0 to 1023, and the bound must match the size of registers_. An index past the
// end reads as 0, the same as a register that was never set.
int StandInCheckContext::GetRegister(unsigned index) { return index < 1024 ? registers_[index] : 0; }
bool StandInCheckContext::SetRegister(unsigned index, int value) {
    // The index is unsigned, so a negative number passed by a caller wraps to a huge value and is
    // refused by this one test.
    if (index >= 1024) return false;
    registers_[index] = value;
    return true;
}
// Adds to the current value, so a register holding 10 becomes 7 after a delta of -3. An index of
// 1024 or more changes nothing and gives false.
bool StandInCheckContext::AddRegister(unsigned index, int delta) {
    if (index >= 1024) return false;
    registers_[index] += delta;
    return true;
}
int StandInCheckContext::GetRate() { return rate_; }
// Overwrites the rate without clamping it, while AddRate accumulates: SetRate(50) followed by
// AddRate(-20) leaves 30.
bool StandInCheckContext::SetRate(int rate) {
    rate_ = rate;
    return true;
}
bool StandInCheckContext::AddRate(int delta) {
    rate_ += delta;
    return true;
}
const char* StandInCheckContext::GetAttribute(const char* name) {
    // The map key is a std::string, which must not be built from a null pointer, so null is turned
    // away first.
    if (name == nullptr) return nullptr;
    auto found = attributes_.find(name);
    // The pointer belongs to the string in the map and holds only until that attribute is set
    // again or deleted. An attribute set to "" gives an empty string, a missing one gives null.
    return found != attributes_.end() ? found->second.c_str() : nullptr;
}
bool StandInCheckContext::SetAttribute(const char* name, const char* value) {
    if (name == nullptr || value == nullptr) return false;
    // Both texts are copied into the map, so the caller's buffers may go away afterwards. A second
    // call with the same name replaces the value.
    attributes_[name] = value;
    return true;
}
// True only when the attribute existed, since erase returns the number of entries removed. The
// null test comes first so that no key is built from null.
bool StandInCheckContext::DelAttribute(const char* name) { return name != nullptr && attributes_.erase(name) > 0; }
void StandInCheckContext::DelAllAttributes() { attributes_.clear(); }
const VEXEnvelope* StandInCheckContext::GetEnvelope() { return inputs_.envelope; }
uspoofing::Checker* StandInCheckContext::GetSpoofChecker() { return inputs_.spoof_checker; }

// In the operations below that return {}, the braces give a null pointer or zero. Size arguments
// are not written, so a caller must test the pointer before it reads the size.
const char* StandInCheckContext::GetPrologRAW(size_t*) { return {}; }
const char* StandInCheckContext::GetEpilogRAW(size_t*) { return {}; }
const char* StandInCheckContext::GetSubjectUTF8(size_t*) { return {}; }
const char* StandInCheckContext::GetHeadersRAW(size_t*) { return {}; }
size_t StandInCheckContext::GetMsgSize() { return {}; }
size_t StandInCheckContext::GetMsgBodySize() { return {}; }
// Starting an iteration keeps no position: GetAddressBookEmail returns null from its first call,
// in line with the size of 0.
void StandInCheckContext::AddressBookIteratorStart() {}
size_t StandInCheckContext::AddressBookSize() { return {}; }
const char* StandInCheckContext::GetAddressBookEmail(size_t*) { return {}; }
void StandInCheckContext::MsgUrlsIteratorStart(bool) {}
size_t StandInCheckContext::GetMsgUrlsCount() { return {}; }
size_t StandInCheckContext::GetMsgUrlsCountWithoutDups() { return {}; }
const char* StandInCheckContext::GetMsgUrl(size_t*) { return {}; }
size_t StandInCheckContext::GetQRCodeUrlsCount() { return {}; }
const char* StandInCheckContext::GetQRCodeUrl(size_t, size_t*) { return {}; }
size_t StandInCheckContext::GetPdfUrlsCount() { return {}; }
const char* StandInCheckContext::GetPdfUrl(size_t, size_t*) { return {}; }
size_t StandInCheckContext::GetAllUrlsCount() { return {}; }
const char* StandInCheckContext::GetAllUrl(size_t, size_t*) { return {}; }
unsigned StandInCheckContext::SetQRCodeEnabled(bool) { return {}; }
unsigned StandInCheckContext::SetPdfQRCodeEnabled(bool) { return {}; }
size_t StandInCheckContext::GetQRCodeTextsCount() { return {}; }
const char* StandInCheckContext::GetQRCodeText(size_t, size_t*) { return {}; }
void StandInCheckContext::MsgPartsIteratorStart(int) {}
const char* StandInCheckContext::GetMsgPartData(size_t*) { return {}; }
const void* StandInCheckContext::GetMsgPartCFResult(size_t*) { return {}; }
const mime::Attachment* StandInCheckContext::GetMsgPartAttachment() { return {}; }
Features::IHtmlFeaturesReader* StandInCheckContext::GetHtmlFeatures() { return {}; }
ContentEntityIterator* StandInCheckContext::GetCEIterator() { return {}; }
int StandInCheckContext::GetCategoryID(const char*) { return {}; }
int StandInCheckContext::GetCategoryIDFromMsgPartData(const void*, int) { return {}; }
// The bool behind the pointer is left as the caller set it; only the return value says that
// nothing matched.
bool StandInCheckContext::CheckRecentTerms(bool*) { return false; }
bool StandInCheckContext::CheckTermsByCategory(const char*, bool*) { return false; }
const char* StandInCheckContext::GetMD5OfWorkedTermsByCategory(const char*) { return {}; }
const char* StandInCheckContext::GetMD5OfRecentSamples() { return {}; }
namespace {

// Adapts the VEXHeaders interface to the context: C++ callers that add a header through it end up
// in the owner's added_ list. The owner pointer is not owning and stays valid because the context
// holds this object in headers_.
class HeaderSetZero : public VEXHeaders {
public:
    HeaderSetZero(StandInCheckContext* owner, dynamic_context_t* context)
        : VEXHeaders(vex_get_allocator(), context), owner_(owner) {}
    bool AddHeader(const char* name, const char* value) override {
        // AddNewHeader builds two std::string objects from these pointers, so null must be stopped
        // here.
        if (name == nullptr || value == nullptr) return false;
        // The list only grows at its end, so adding the same name twice keeps both entries in
        // order.
        owner_->AddNewHeader(name, value);
        return true;
    }

private:
    StandInCheckContext* owner_;
};

}  // namespace

VEXHeaders* StandInCheckContext::GetHeaders(int which) {
    if (which != 0) return nullptr;
    // Made on the first request and kept, so later calls return the same object. The context owns
    // it, and callers must not delete it.
    if (!headers_) headers_ = std::make_unique<HeaderSetZero>(this, inputs_.context);
    return headers_.get();
}
MimeReceivedIterator StandInCheckContext::GetReceivedIterator() { return {}; }
unsigned StandInCheckContext::CallDNSChecker() { return {}; }
unsigned StandInCheckContext::CallFilter(bool*) { return {}; }
unsigned StandInCheckContext::CallIVH() { return {}; }
bool StandInCheckContext::IVHCheck(int, bool*) { return false; }
bool StandInCheckContext::IvhCheckCustomSignature(const char*, int, bool*) { return false; }
bool StandInCheckContext::IsIPLocalOrZero() { return false; }
unsigned StandInCheckContext::CallPQM() { return {}; }
bool StandInCheckContext::PQMSendNotify(unsigned, int) { return false; }
bool StandInCheckContext::PQMMatch(unsigned) { return false; }
unsigned StandInCheckContext::PQMSpamWeight() { return {}; }
unsigned StandInCheckContext::SetPqm1Enabled(bool) { return {}; }
unsigned StandInCheckContext::SetPqm2Enabled(bool) { return {}; }
query_res_t StandInCheckContext::PQM2GetQuery(unsigned) { return {}; }
unsigned StandInCheckContext::PQMMakeShinglesFromMIME(unsigned) { return {}; }
ShinglesArr StandInCheckContext::GetBuiltShingles() { return {}; }
size_t StandInCheckContext::PQMShortShinglesDistanceForResponse(size_t, size_t) { return {}; }
int StandInCheckContext::PQMIndexInDBForResponse(size_t, size_t) { return {}; }
unsigned StandInCheckContext::PQM2ProtocolVersion() { return {}; }
unsigned StandInCheckContext::CheckQuarantineCRC(unsigned) { return {}; }
bool StandInCheckContext::DNSChecker_IsMailFromRoutable() { return false; }
bool StandInCheckContext::DNSChecker_IPFromNotInDNS() { return false; }
int StandInCheckContext::DNSChecker_UserDNSBLResult() { return {}; }
int StandInCheckContext::DNSChecker_DNSBLResult(int) { return {}; }
int StandInCheckContext::DNSChecker_UserSURBLResult() { return {}; }
int StandInCheckContext::DNSChecker_SURBLResult(int) { return {}; }
int StandInCheckContext::DNSChecker_VEXSURBLResult(int) { return {}; }
int StandInCheckContext::DNSChecker_SPFResult() { return {}; }
int StandInCheckContext::ResolveSpf(const char*, const char*, const char*, unsigned) { return {}; }
const char* StandInCheckContext::GetSpfResolvedDomain() const { return {}; }
bool StandInCheckContext::IPInUserBlackIPList() { return false; }
bool StandInCheckContext::IPInUserWhiteIPList() { return false; }
bool StandInCheckContext::EmailInUserBlackEmailList(const char*) { return false; }
bool StandInCheckContext::EmailInUserWhiteEmailList(const char*) { return false; }
int StandInCheckContext::UserBlackPhrasesFoundInTextRate() { return {}; }
bool StandInCheckContext::UserBlackPhrasesFoundInText() { return false; }
int StandInCheckContext::UserWhitePhrasesFoundInTextRate() { return {}; }
bool StandInCheckContext::UserWhitePhrasesFoundInText() { return false; }
unsigned StandInCheckContext::CloudSetRequestString(const char*, const char*) { return {}; }
unsigned StandInCheckContext::SendToCloud(unsigned) { return {}; }
unsigned StandInCheckContext::CloudGetAnswer1(int*) { return {}; }
const char* StandInCheckContext::CloudGetAnswerString(const char*) { return {}; }
unsigned StandInCheckContext::CloudGetPQM2Result() { return {}; }
unsigned StandInCheckContext::CloudSendNotify(unsigned, unsigned, int) { return {}; }
unsigned StandInCheckContext::CloudSetNotifyString(const char*, const char*) { return {}; }
void StandInCheckContext::Logger(unsigned, const char*) {}
unsigned StandInCheckContext::AddExecutedRule(const char*, int) { return {}; }
int StandInCheckContext::GetDNSBLResultCount() { return {}; }
const char* StandInCheckContext::GetDNSBLResult(int) { return {}; }
int StandInCheckContext::GetDNSErrorsCount() { return {}; }
const char* StandInCheckContext::GetDNSError(int) { return {}; }
double StandInCheckContext::CheckLocalBase() { return {}; }
unsigned StandInCheckContext::InitTorvikRules() { return {}; }
unsigned StandInCheckContext::MatchAtLeastShingles(int, unsigned, bool*) { return {}; }
unsigned StandInCheckContext::SaveDocumentStatistics(const char*) { return {}; }
const char* StandInCheckContext::GetInQuarantineContext() const { return {}; }
unsigned StandInCheckContext::SetOutQuarantineContext(const char*) { return {}; }

namespace {

// Serves as both the Lua class name and the type tag: GetHeaders pushes with it and AddHeader
// checks for it, so the two must share this constant.
constexpr const char* kStandInHeaders = "StandInHeaders";

// The caller must have checked the type of argument 1 already, because static_cast tests nothing
// at run time. The void pointer is first cast to InterpreterAPI, the type it is bound under, and
// only then down the hierarchy, so that any base offset is adjusted correctly.
StandInCheckContext* Self(lua_State* L) {
    auto* api = static_cast<InterpreterAPI*>(tolua::to_object(L, 1));
    return static_cast<StandInCheckContext*>(static_cast<InterpreterAPIEx*>(api));
}

// Header set 0 is the context itself under a type of its own.
int GetHeaders(lua_State* L) {
    if (!tolua::is_usertype(L, 1, "InterpreterAPI")) return luaL_error(L, "invalid 'self' in function 'GetHeaders'");
    // The pointer goes in as StandInCheckContext and AddHeader casts it back to exactly that type,
    // unlike the InterpreterAPI pointer that Self reads. Script arguments after self are not
    // looked at.
    tolua::push_usertype(L, Self(L), kStandInHeaders);
    return 1;
}

int AddHeader(lua_State* L) {
    // lua_type is stricter than lua_isstring, which would also accept numbers. luaL_error does not
    // return, so the cast below is reached only with a matching object and two real strings.
    if (!tolua::is_usertype(L, 1, kStandInHeaders) || lua_type(L, 2) != LUA_TSTRING || lua_type(L, 3) != LUA_TSTRING)
        return luaL_error(L, "#ferror in function 'AddHeader'.");
    // Lua owns these strings, and AddNewHeader copies them before the call returns. A text with an
    // embedded zero byte is cut there, since only the pointer is passed.
    static_cast<StandInCheckContext*>(tolua::to_object(L, 1))->AddNewHeader(lua_tostring(L, 2), lua_tostring(L, 3));
    lua_pushboolean(L, 1);
    return 1;
}

// Each beginmodule needs its endmodule, as the calls work on nested modules: the global one
// outside, then the header class and InterpreterAPI in turn inside it.
int Register(lua_State* L) {
    tolua::usertype(L, kStandInHeaders);
    tolua::module(L, nullptr, true);
    tolua::beginmodule(L, nullptr);
    tolua::cclass(L, kStandInHeaders, kStandInHeaders, "", nullptr);
    tolua::beginmodule(L, kStandInHeaders);
    tolua::function(L, "AddHeader", AddHeader);
    tolua::endmodule(L);
    tolua::beginmodule(L, "InterpreterAPI");
    // The bindings name the interface's methods, and the virtual call leads to the overrides in
    // this class.
    tolua::function(L, "GetRegister", tolua::method<&InterpreterAPI::GetRegister, "GetRegister">::fn);
    tolua::function(L, "SetRegister", tolua::method<&InterpreterAPI::SetRegister, "SetRegister">::fn);
    tolua::function(L, "GetRate", tolua::method<&InterpreterAPI::GetRate, "GetRate">::fn);
    tolua::function(L, "SetRate", tolua::method<&InterpreterAPI::SetRate, "SetRate">::fn);
    tolua::function(L, "GetAttribute", tolua::method<&InterpreterAPI::GetAttribute, "GetAttribute">::fn);
    tolua::function(L, "SetAttribute", tolua::method<&InterpreterAPI::SetAttribute, "SetAttribute">::fn);
    // Bound by hand, because the script is to receive the context under the header tag instead of
    // a VEXHeaders pointer.
    tolua::function(L, "GetHeaders", GetHeaders);
    tolua::endmodule(L);
    tolua::endmodule(L);
    return 0;
}

}  // namespace

// Uses SetRegister as the mark for the whole set: if the class already has it, nothing is
// registered, so a repeated call does not bind again. Without an InterpreterAPI table, bound stays
// false and registration is run.
void BindStandInMembers(lua_State* L) {
    lua_getglobal(L, "InterpreterAPI");
    bool bound = false;
    if (lua_istable(L, -1)) {
        lua_getfield(L, -1, "SetRegister");
        bound = !lua_isnil(L, -1);
        // Each value read is popped again, so the Lua stack is back at its old height before
        // registration starts.
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
    if (!bound) RunLuaRegistration(L, Register, "InterpreterAPI");
}
