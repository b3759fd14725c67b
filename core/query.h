// The query of a request: decoded pairs, the map that keeps a name's last value, the
// single-value lookup that takes its first, and the printed form used by the log lines.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace core {

class Query {
  public:
    // The first value given for the name (byte for byte); empty when absent.
    std::string_view first(std::string_view name) const;
    const std::map<std::string, std::string>& map() const { return map_; }
    const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }
    void clear();

  private:
    friend Query parseQuery(std::string_view raw);
    friend void parseQueryInto(std::string_view raw, Query& query);
    std::vector<std::pair<std::string, std::string>> pairs_;
    std::map<std::string, std::string> map_;
};

// Splits at "&", names end at the first "=", both decoded; pairs empty on both sides dropped.
Query parseQuery(std::string_view raw);
void parseQueryInto(std::string_view raw, Query& query);

// "+" is a space; "%" and two hex digits a byte; a bad escape keeps its "%"; a "%" with fewer
// than two characters after it ends decoding.
std::string decodeQueryPart(std::string_view raw);

// "map[" name:value ... "]" in ascending byte order of names, each name and value passed
// through printable() so that one entry stays one line.
std::string printQueryMap(const Query& query);

} // namespace core
