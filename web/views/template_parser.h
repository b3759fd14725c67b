// Template text to trees. A file yields its own tree plus one per {{define}} or {{block}} inside
// it. The trees own all their text; nothing points back into the source.
#pragma once

#include "core/error.h"
#include "core/result.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace web::tmpl {

// The language's own functions, plus External for names the engine's function map offers.
enum class Func { None, And, Or, Not, Len, Index, Print, Eq, Ne, Lt, Le, Gt, Ge, External };

struct Pipeline;

enum class OperandKind { Dot, Field, Variable, String, Number, Bool, Nil, Pipe };

struct Operand {
    OperandKind kind = OperandKind::Dot;
    std::string text; // String: the value; Variable: the name with its "$"
    double number = 0;
    bool boolean = false;
    std::vector<std::string> fields; // field chain after the base (Field: from dot)
    std::unique_ptr<Pipeline> pipe;  // Pipe: the parenthesised pipeline
};

struct Command {
    Func func = Func::None;
    std::string funcName;      // as written, for errors and External lookups
    std::vector<Operand> args; // Func::None: exactly one operand
    int line = 0;
};

struct Pipeline {
    std::vector<std::string> decl; // declared or assigned variables, "$" included
    bool assign = false;           // "=" (assign existing) rather than ":=" (declare)
    std::vector<Command> cmds;     // empty for {{template "x"}} without a pipeline
    int line = 0;
};

enum class NodeKind { Text, Action, If, Range, With, Template };

struct Node {
    NodeKind kind = NodeKind::Text;
    int line = 0;
    std::string text; // Text: the bytes; Template: the called name
    Pipeline pipe;
    std::vector<Node> list;
    std::vector<Node> elseList;
};

struct Tree {
    std::string name;
    std::vector<Node> root;
};

struct ParseOptions {
    std::string_view left = "{{";
    std::string_view right = "}}";
    // Function names offered besides the language's own (the engine's function map).
    std::vector<std::string> functions;
};

// The engine's error texts, from parsing and execution alike: "template: NAME:LINE: what",
// and "template: NAME: what" where no line applies.
[[nodiscard]] std::string errorText(std::string_view name, int line, std::string_view what);
[[nodiscard]] std::string errorText(std::string_view name, std::string_view what);

// Parses text as the template `name`. The first tree is the file's own, named `name`; defined
// templates follow in source order. Errors read "template: NAME:LINE: what went wrong".
[[nodiscard]] core::Result<std::vector<Tree>, core::Error>
parseTemplate(std::string_view name, std::string_view text, const ParseOptions& options);

} // namespace web::tmpl
