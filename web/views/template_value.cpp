/*
 * Builds, looks up, compares and prints the JSON-like values that templates read. A value carries
 * a kind tag plus one field per kind, and the code here picks the field to read by that tag. Map
 * members stay sorted by key: construction goes through the same insertion as later changes, and
 * lookup and equality rely on that order. Printing has two entry points, one for plain text and
 * one for JSON; plain output hands lists and maps to the JSON printer, which recurses into their
 * elements.
 */
#include "web/views/template_value.h"

#include "core/json_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace web {

Value Value::boolean(bool b) {
    Value v;
    v.kind_ = Kind::Bool;
    v.bool_ = b;
    return v;
}

Value Value::number(double n) {
    Value v;
    v.kind_ = Kind::Number;
    v.number_ = n;
    return v;
}

Value Value::string(std::string_view s) {
    Value v;
    v.kind_ = Kind::String;
    v.string_.assign(s);
    return v;
}

Value Value::array(std::vector<Value> items) {
    Value v;
    v.kind_ = Kind::Array;
    v.items_ = std::move(items);
    return v;
}

// Input may come in any order: b=1, a=2, b=3 ends as a=2, b=3. The kind is assigned before the
// loop because set ignores values that are not maps.
Value Value::map(std::vector<Member> members) {
    Value v;
    v.kind_ = Kind::Map;
    for (Member& m : members)
        v.set(std::move(m.first), std::move(m.second));
    return v;
}

// The pointer refers into the member vector, so a later set that inserts a key can leave it
// dangling.
const Value* Value::find(std::string_view key) const {
    if (kind_ != Kind::Map)
        return nullptr;
    const auto it =
        std::lower_bound(members_.begin(), members_.end(), key,
                         [](const Member& m, std::string_view k) { return m.first < k; });
    // lower_bound yields the first key not less than the one sought, so with keys a and c a search
    // for b lands on c; the equality test rejects it.
    if (it == members_.end() || it->first != key)
        return nullptr;
    return &it->second;
}

void Value::set(std::string key, Value value) {
    if (kind_ != Kind::Map)
        return;
    const auto it =
        std::lower_bound(members_.begin(), members_.end(), key,
                         [](const Member& m, const std::string& k) { return m.first < k; });
    if (it != members_.end() && it->first == key) {
        it->second = std::move(value);
        return;
    }
    // Inserting at the lower bound keeps the keys sorted and unique, which find depends on.
    members_.insert(it, Member(std::move(key), std::move(value)));
}

bool Value::truthy() const {
    switch (kind_) {
    case Kind::Null:
        return false;
    case Kind::Bool:
        return bool_;
    case Kind::Number:
        // NaN compares unequal to 0 and so counts as true; negative zero counts as false.
        return number_ != 0;
    case Kind::String:
        return !string_.empty();
    case Kind::Array:
        return !items_.empty();
    case Kind::Map:
        return !members_.empty();
    }
    return false;
}

std::size_t Value::size() const {
    switch (kind_) {
    case Kind::String:
        return string_.size();
    case Kind::Array:
        return items_.size();
    case Kind::Map:
        return members_.size();
    default:
        return 0;
    }
}

// Values of different kinds are never equal, so the number 1 differs from the text "1". Maps
// compare pairwise, which ignores insertion order because both sides are sorted. A NaN makes any
// list or map holding it unequal even to itself.
bool operator==(const Value& a, const Value& b) {
    if (a.kind_ != b.kind_)
        return false;
    switch (a.kind_) {
    case Value::Kind::Null:
        return true;
    case Value::Kind::Bool:
        return a.bool_ == b.bool_;
    case Value::Kind::Number:
        return a.number_ == b.number_;
    case Value::Kind::String:
        return a.string_ == b.string_;
    case Value::Kind::Array:
        return a.items_ == b.items_;
    case Value::Kind::Map:
        return a.members_ == b.members_;
    }
    return false;
}

namespace {

void appendNumber(std::string& out, double n) {
    char buf[64];
    // Integers that a double holds exactly print without a fraction or exponent.
    if (std::isfinite(n) && n == std::trunc(n) && std::fabs(n) < 9007199254740992.0) {
        // The bound of 2^53 also keeps the cast within long long. 3.0 prints as 3, and negative
        // zero as 0.
        const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(n));
        out.append(buf, r.ptr);
        return;
    }
    // Reached only from appendPlain, since appendJson writes null for these values first.
    if (!std::isfinite(n)) {
        out.append(std::isnan(n) ? "NaN" : (n > 0 ? "+Inf" : "-Inf"));
        return;
    }
    // Shortest text that reads back as the same double: 0.5 stays 0.5 and 1e300 becomes 1e+300.
    // The buffer has ample room for it.
    const auto r = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, r.ptr);
}

} // namespace

void appendJsonStringBody(std::string& out, std::string_view text) {
    // DEL is escaped too: this text lands in script code.
    core::appendJsonStringBody(out, text, true);
}

void appendJson(std::string& out, const Value& value) {
    switch (value.kind()) {
    case Value::Kind::Null:
        out.append("null");
        return;
    case Value::Kind::Bool:
        out.append(value.asBool() ? "true" : "false");
        return;
    case Value::Kind::Number:
        // JSON has no NaN or infinity; null is the neutral stand-in.
        if (!std::isfinite(value.asNumber())) {
            out.append("null");
            return;
        }
        appendNumber(out, value.asNumber());
        return;
    case Value::Kind::String:
        out.push_back('"');
        appendJsonStringBody(out, value.asString());
        out.push_back('"');
        return;
    case Value::Kind::Array: {
        out.push_back('[');
        bool first = true;
        for (const Value& item : value.items()) {
            if (!first)
                out.push_back(',');
            first = false;
            appendJson(out, item);
        }
        out.push_back(']');
        return;
    }
    case Value::Kind::Map: {
        out.push_back('{');
        bool first = true;
        for (const Value::Member& m : value.members()) {
            if (!first)
                out.push_back(',');
            first = false;
            out.push_back('"');
            appendJsonStringBody(out, m.first);
            out.append("\":");
            appendJson(out, m.second);
        }
        out.push_back('}');
        return;
    }
    }
}

// Text is copied byte for byte, so any escaping for the output context is left to the caller.
void appendPlain(std::string& out, const Value& value) {
    switch (value.kind()) {
    case Value::Kind::Null:
        return;
    case Value::Kind::Bool:
        out.append(value.asBool() ? "true" : "false");
        return;
    case Value::Kind::Number:
        appendNumber(out, value.asNumber());
        return;
    case Value::Kind::String:
        out.append(value.asString());
        return;
    default:
        // Inside a list or map the JSON rules apply: a lone null writes nothing, but a list
        // holding null and the text a gives [null,"a"].
        appendJson(out, value);
    }
}

} // namespace web
