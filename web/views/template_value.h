// The data a template runs against: JSON-like values (null, bool, number, text, list, map).
// A map keeps its members sorted by key, so lookups are binary searches and ranges run in
// key order.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web {

class Value {
  public:
    enum class Kind { Null, Bool, Number, String, Array, Map };
    using Member = std::pair<std::string, Value>;

    Value() = default;
    static Value boolean(bool b);
    static Value number(double n);
    static Value string(std::string_view s);
    static Value array(std::vector<Value> items = {});
    // Members with a repeated key keep the last value.
    static Value map(std::vector<Member> members = {});

    Kind kind() const { return kind_; }
    bool isNull() const { return kind_ == Kind::Null; }
    bool asBool() const { return bool_; }
    double asNumber() const { return number_; }
    const std::string& asString() const { return string_; }
    const std::vector<Value>& items() const { return items_; }
    const std::vector<Member>& members() const { return members_; }

    // The member of that key; null when this is no map or the key is absent.
    const Value* find(std::string_view key) const;
    // Inserts or replaces a member (maps only).
    void set(std::string key, Value value);
    void push(Value value) { items_.push_back(std::move(value)); }

    // False for null, false, 0, "" and empty lists and maps.
    bool truthy() const;
    // Elements of a list or members of a map; the length of a text in bytes.
    std::size_t size() const;

    friend bool operator==(const Value& a, const Value& b);

  private:
    Kind kind_ = Kind::Null;
    bool bool_ = false;
    double number_ = 0;
    std::string string_;
    std::vector<Value> items_;
    std::vector<Member> members_;
};

// Appends the text form used in HTML, URL and CSS output: null writes nothing, numbers in their
// shortest form (integers without a fraction), lists and maps as JSON.
void appendPlain(std::string& out, const Value& value);

// Appends the value as JSON with every character that could end a script written escaped
// (<, >, &, U+2028, U+2029); invalid UTF-8 bytes become U+FFFD.
void appendJson(std::string& out, const Value& value);

// Appends the JSON string body (no quotes) for the text, with the escapes of appendJson.
void appendJsonStringBody(std::string& out, std::string_view text);

} // namespace web
