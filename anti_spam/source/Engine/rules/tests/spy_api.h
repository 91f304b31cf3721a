/*
 * Replaces the rule API in binding tests, so that a test can see what a script's call turned into.
 * Each generated operation hands its arguments to Record, which appends a text such as Name(5,abc)
 * to calls, and then to Answer, which picks the source of the result from the return type at
 * compile time. Texts are found by the operation's order number and objects by their pointee type,
 * while the remaining numeric results share int_result. A test sets the answers before it runs the
 * script.
 */
#pragma once

// An InterpreterAPI generated from the list of operations that records every call with its
// arguments and answers with values the test sets: texts (with their length for byte results),
// objects by type, and the by-value records.

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "InterpreterAPI.h"
#include "rule_bindings_types.h"

namespace bindingtest {

class SpyAPI : public InterpreterAPI {
public:
    SpyAPI();
    virtual ~SpyAPI();

    struct Call {
        int order;
        std::string text;  // "Name(arg,arg)"
    };
    std::vector<Call> calls;
    std::map<int, std::string> texts;      // answers of text and byte operations, by order
    std::map<const void*, void*> objects;  // answers of pointer operations, by pointee type
    int int_result = 0;
    int cf_result[4] = {1, 2, 3, 4};
    const void* last_cf_argument = nullptr;
    // The by-value answers, kept apart: the record types are complete only where a test needs them.
    MimeReceivedIterator& received();
    query_res_t& query();
    ShinglesArr& built();
    std::vector<const mime::Attachment*> attachments;  // handed out in turn, then null

    // One key per type; the types may be incomplete here.
    template <class T>
    static const void* KeyOf() {
        // Each T gets its own static, so its address identifies the type without needing its
        // definition or RTTI.
        static const char key = 0;
        return &key;
    }
    template <class T>
    void Answer(T* object) {
        // Const is stripped from both key and pointer, so operations returning T* and const T*
        // find the same entry.
        objects[KeyOf<std::remove_cv_t<T>>()] = const_cast<std::remove_cv_t<T>*>(object);
    }
    std::string Last() const { return calls.empty() ? "" : calls.back().text; }

#define VEX_RULE_OP(order, name, result, params, args, qualifier) result name params qualifier override;
#include "InterpreterAPI.def"
#undef VEX_RULE_OP

private:
    template <class A>
    static void Format(std::ostream& out, A value) {
        if constexpr (std::is_same_v<A, bool>) {
            out << (value ? "true" : "false");
        } else if constexpr (std::is_same_v<A, const char*>) {
            // This case must come before the general pointer case, which would treat char as a
            // number and print only the first character's code.
            out << (value ? value : "null");
        } else if constexpr (std::is_pointer_v<A>) {
            using P = std::remove_cv_t<std::remove_pointer_t<A>>;
            if constexpr (std::is_arithmetic_v<P>) {
                if (value == nullptr) {
                    out << "null";
                } else {
                    // A pointer to a number is shown by the number it points to, so the text does
                    // not depend on addresses.
                    Format(out, *value);
                }
            } else {
                out << (value ? "ptr" : "null");
            }
        } else {
            // The unary plus promotes small integers: a uint8_t of 65 prints as 65, not as the
            // letter A.
            out << +value;
        }
    }

public:
    // Runs before Answer, so a size_t argument passed by pointer is shown with the caller's value,
    // not with the length written later.
    template <class Tuple>
    void Record(int order, const char* name, const Tuple& arguments) {
        std::ostringstream out;
        out << name << "(";
        std::apply(
            [&](const auto&... a) {
                // The fold runs from left to right, and i is 0 only for the first argument, which
                // therefore gets no comma.
                int i = 0;
                ((out << (i++ ? "," : ""), Format(out, a)), ...);
            },
            arguments);
        out << ")";
        calls.push_back({order, out.str()});
    }

    struct Records;
    // A shared_ptr keeps the deleter from where it was created, so Records can stay incomplete
    // here.
    std::shared_ptr<Records> records_;

public:
    template <class R, class Tuple>
    R Answer(int order, const Tuple& arguments) {
        if constexpr (std::is_void_v<R>) {
            return;
        } else if constexpr (std::is_same_v<R, const char*>) {
            auto found = texts.find(order);
            if (found == texts.end()) {
                // A text that was not set is answered with null, and the caller's length is left
                // untouched.
                return nullptr;
            }
            std::apply(
                [&](const auto&... a) {
                    // The tuple holds copies of the pointers, so writing through a size_t* still
                    // reaches the caller's variable. Arguments of other types are skipped.
                    [[maybe_unused]] auto set = [&](auto value) {
                        if constexpr (std::is_same_v<decltype(value), size_t*>) {
                            *value = found->second.size();
                        }
                    };
                    (set(a), ...);
                },
                arguments);
            // The pointer leads into the map, so it is valid until the test changes or removes
            // that entry.
            return found->second.c_str();
        } else if constexpr (std::is_same_v<R, const void*>) {
            // Tested before the general pointer case, so these answers do not need an entry in
            // objects.
            return cf_result;
        } else if constexpr (std::is_same_v<R, const mime::Attachment*>) {
            if (attachments.empty()) {
                return nullptr;
            }
            const mime::Attachment* next = attachments.front();
            attachments.erase(attachments.begin());
            return next;
        } else if constexpr (std::is_pointer_v<R>) {
            using P = std::remove_cv_t<std::remove_pointer_t<R>>;
            auto found = objects.find(KeyOf<P>());
            return found == objects.end() ? nullptr : static_cast<R>(found->second);
        } else if constexpr (std::is_same_v<R, MimeReceivedIterator>) {
            return received();
        } else if constexpr (std::is_same_v<R, query_res_t>) {
            return query();
        } else if constexpr (std::is_same_v<R, ShinglesArr>) {
            return built();
        } else if constexpr (std::is_same_v<R, bool>) {
            return true;
        } else {
            return static_cast<R>(int_result);
        }
    }
};

}  // namespace bindingtest
