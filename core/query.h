// The query of a request: decoded pairs, the map that keeps a name's last value, the
// single-value lookup that takes its first, and the printed form used by the log lines.
// A Query keeps every decoded byte in one buffer and both orders as index lists, so parsing
// into a reused Query allocates nothing once its buffers are large enough.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core {

class Query {
  public:
    struct Entry {
        std::string_view name;
        std::string_view value;
        friend bool operator==(const Entry&, const Entry&) = default;
    };

    // Entries of one query in a fixed order; valid until the query is parsed again or goes.
    class Entries {
      public:
        class Iterator {
          public:
            using iterator_category = std::forward_iterator_tag;
            using value_type = Entry;
            using difference_type = std::ptrdiff_t;
            using pointer = void;
            using reference = Entry;

            Iterator() = default;
            Iterator(const Entries* entries, std::size_t i) : entries_(entries), i_(i) {}
            Entry operator*() const { return (*entries_)[i_]; }
            Iterator& operator++() {
                ++i_;
                return *this;
            }
            Iterator operator++(int) {
                Iterator before = *this;
                ++i_;
                return before;
            }
            friend bool operator==(const Iterator& a, const Iterator& b) { return a.i_ == b.i_; }

          private:
            const Entries* entries_ = nullptr;
            std::size_t i_ = 0;
        };

        std::size_t size() const { return size_; }
        bool empty() const { return size_ == 0; }
        Entry operator[](std::size_t i) const;
        Iterator begin() const { return Iterator(this, 0); }
        Iterator end() const { return Iterator(this, size_); }

      private:
        friend class Query;
        Entries(const Query* query, const std::uint32_t* order, std::size_t size)
            : query_(query), order_(order), size_(size) {}
        const Query* query_;
        const std::uint32_t* order_; // indices into the pairs; null: the pairs in query order
        std::size_t size_;
    };

    // The first value given for the name (byte for byte); empty when absent.
    std::string_view first(std::string_view name) const;
    // The map's value for the name: the last value given for it; none when absent.
    std::optional<std::string_view> last(std::string_view name) const;
    // The decoded pairs in query order, repeated names included.
    Entries pairs() const { return Entries(this, nullptr, spans_.size()); }
    // One entry per name with its last value, in ascending byte order of names.
    Entries map() const { return Entries(this, map_.data(), map_.size()); }
    // The decoded bytes of all names and values together.
    std::size_t decodedSize() const { return used_; }
    // Empties the query; its buffers keep their capacity.
    void clear();

  private:
    friend void parseQueryInto(std::string_view raw, Query& query);
    struct Span {
        std::uint32_t nameAt;
        std::uint32_t nameLength;
        std::uint32_t valueAt;
        std::uint32_t valueLength;
    };
    struct MapKey {
        std::uint64_t key; // the name's first eight bytes, for a cheap first comparison
        std::uint32_t pair;
    };
    Entry entry(std::uint32_t pair) const;
    void buildMap();

    // Decoded names and values back to back in the first used_ bytes. The buffer keeps the
    // size of the longest query parsed, so parsing never pays for filling it again.
    std::string bytes_;
    std::size_t used_ = 0;
    std::vector<Span> spans_;        // one per pair, in query order
    std::vector<std::uint32_t> map_; // pairs that the map shows, in its order
    std::vector<MapKey> keys_;       // scratch for buildMap, kept for its capacity
};

// Splits at "&", names end at the first "=", both decoded; pairs empty on both sides dropped.
Query parseQuery(std::string_view raw);
// The same into a reused query, replacing what it held.
void parseQueryInto(std::string_view raw, Query& query);

// "+" is a space; "%" and two hex digits a byte; a bad escape keeps its "%"; a "%" with fewer
// than two characters after it ends decoding.
std::string decodeQueryPart(std::string_view raw);

// "map[" name:value ... "]" in ascending byte order of names, each name and value made safe
// for one log line as printable() does. appendQueryMap writes it at the end of out.
std::string printQueryMap(const Query& query);
void appendQueryMap(const Query& query, std::string& out);

} // namespace core
