// The template language: parsing (and its error texts) and execution against data.
#include "web/views/template_render.h"

#include "tests/support/render_template.h"
#include "web/views/template_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace web::tmpl {
namespace {

using testsupport::render;

// Zero, No, Empty and None are the present but false values, while Missing is a key left out on
// purpose. The key with a space can be reached only through index. Tree has two levels, and the
// absent Child of the inner one is what ends the recursion row.
Value data() {
    return Value::map({
        {"Name", Value::string("Ada")},
        {"Zero", Value::number(0)},
        {"Two", Value::number(2)},
        {"Yes", Value::boolean(true)},
        {"No", Value::boolean(false)},
        {"Empty", Value::string("")},
        {"List", Value::array({Value::string("a"), Value::string("b"), Value::string("c")})},
        {"None", Value::array()},
        {"User",
         Value::map({{"Name", Value::string("Bo")},
                     {"Tags", Value::map({{"x", Value::number(1)}, {"y", Value::number(2)}})}})},
        {"with space", Value::string("ok")},
        {"Tree", Value::map({{"Name", Value::string("a")},
                             {"Child", Value::map({{"Name", Value::string("b")}})}})},
    });
}

// A row gives a template and the exact text render must return for it, either the output or the
// complete error message.
struct Case {
    const char* name;
    std::string_view in;
    std::string_view out;
};

// A piped value becomes the last argument, so piping a into print with b gives ba. The functions
// and and or return the operand that decides, not a bool: and of true and 2 writes 2. In the
// literals row 0x10 prints as 16, directly after -3. Page escaping applies here too, so the map in
// the first row is written as JSON with its quotes as entities.
constexpr Case kLanguage[] = {
    {"dot", "{{with .User.Tags}}{{.}}{{end}}", "{&#34;x&#34;:1,&#34;y&#34;:2}"},
    {"field", "{{.Name}}", "Ada"},
    {"field chain", "{{.User.Name}}", "Bo"},
    {"missing key writes nothing", "[{{.Missing}}][{{.Missing.More}}]", "[][]"},
    {"map key by index", "{{index . \"with space\"}}", "ok"},
    {"list index", "{{index .List 1}}", "b"},
    {"nested index", "{{index .User \"Tags\" \"y\"}}", "2"},
    {"if true", "{{if .Yes}}y{{end}}", "y"},
    {"if false with else", "{{if .No}}y{{else}}n{{end}}", "n"},
    {"else if chain", "{{if .No}}1{{else if .Zero}}2{{else if .Two}}3{{else}}4{{end}}", "3"},
    {"empty text and list are false",
     "{{if .Empty}}a{{end}}{{if .None}}b{{end}}{{if .Missing}}c{{end}}", ""},
    {"range over a list", "{{range .List}}<{{.}}>{{end}}", "&lt;a>&lt;b>&lt;c>"},
    {"range with index and value", "{{range $i, $v := .List}}{{$i}}={{$v}};{{end}}",
     "0=a;1=b;2=c;"},
    {"range over a map in key order", "{{range $k, $v := .User.Tags}}{{$k}}{{$v}}{{end}}", "x1y2"},
    {"range else", "{{range .None}}x{{else}}none{{end}}", "none"},
    {"range over nothing", "{{range .Missing}}x{{else}}none{{end}}", "none"},
    {"with", "{{with .User}}{{.Name}}{{end}}", "Bo"},
    {"with else", "{{with .Missing}}x{{else}}no{{end}}", "no"},
    {"dollar is the data", "{{with .User}}{{$.Name}}/{{.Name}}{{end}}", "Ada/Bo"},
    {"variable", "{{$x := .Name}}{{$x}}{{$x}}", "AdaAda"},
    {"variable assignment", "{{$x := 1}}{{if .Yes}}{{$x = 2}}{{end}}{{$x}}", "2"},
    {"variable field", "{{$u := .User}}{{$u.Name}}", "Bo"},
    {"pipeline", "{{.List | len}}", "3"},
    {"pipeline into print", "{{\"a\" | print \"b\"}}", "ba"},
    {"parenthesised", "{{(index .List 2)}}{{(.User).Name}}", "cBo"},
    {"literals", "{{print 1 \",\" 2.5 -3 0x10 true \"s\" `r`}}", "1,2.5-316truesr"},
    {"nil", "{{if eq nil .Missing}}nil{{end}}", "nil"},
    {"and or", "{{and .Yes .Two}} {{and .Yes .No .Two}} {{or .No .Zero .Name}} {{or .No .Zero}}",
     "2 false Ada 0"},
    {"and stops at the first false", "{{and .No (index .List 9)}}", "false"},
    {"not", "{{not .Yes}}{{not .Empty}}", "falsetrue"},
    {"len", "{{len .Name}}{{len .List}}{{len .User}}", "332"},
    {"comparisons", "{{eq .Two 2}}{{ne .Two 2}}{{lt 1 2}}{{le 2 2}}{{gt \"b\" \"a\"}}{{ge 1 2}}",
     "truefalsetruetruetruefalse"},
    {"eq with several", "{{eq .Name \"x\" \"Ada\"}}", "true"},
    {"define and template", "{{define \"hi\"}}hi {{.}}{{end}}{{template \"hi\" .Name}}!",
     "hi Ada!"},
    {"template without data", "{{define \"d\"}}[{{.}}]{{end}}{{template \"d\"}}", "[]"},
    {"block", "<{{block \"b\" .User}}{{.Name}}{{end}}>", "&lt;Bo>"},
    {"recursion",
     "{{define \"r\"}}{{if .}}({{.Name}}{{template \"r\" .Child}}){{end}}{{end}}"
     "{{template \"r\" .Tree}}",
     "(a(b))"},
    {"trim both sides", "a \n {{- .Name -}} \n b", "aAdab"},
    {"minus number is no trim", "{{-3}}", "-3"},
    {"comment", "a{{/* x {{ }} */}}b", "ab"},
    {"multi-line action", "{{if\n.Yes\n}}y{{end}}", "y"},
    {"declaration writes nothing", "{{$x := .Name}}", ""},
};

TEST(TemplateLanguage, Executes) {
    // Built once and only read by the rows, among them the ones that assign to template variables.
    const Value d = data();
    for (const Case& c : kLanguage) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(render(c.in, d), c.out);
    }
}

constexpr Case kParseErrors[] = {
    {"client-side interpolation", "<p>\n{{ message }}</p>",
     "ERROR: template: t:2: function \"message\" not defined"},
    {"unknown function with args", "{{frobnicate 1}}",
     "ERROR: template: t:1: function \"frobnicate\" not defined"},
    {"unclosed action", "a\n{{.X", "ERROR: template: t:2: action is never closed"},
    {"unclosed comment", "{{/* x", "ERROR: template: t:1: comment is never closed"},
    {"comment not closing the action", "{{/* x */ .X}}",
     "ERROR: template: t:1: comment ends before closing delimiter"},
    {"empty action", "{{}}", "ERROR: template: t:1: empty command"},
    {"missing end", "{{if .X}}\nx", "ERROR: template: t:2: template ends before {{end}}"},
    {"stray end", "x{{end}}", "ERROR: template: t:1: {{end}} outside any block"},
    {"stray else", "{{else}}", "ERROR: template: t:1: {{else}} outside any block"},
    {"undefined variable", "{{$x}}", "ERROR: template: t:1: variable \"$x\" is not declared"},
    {"variable out of scope", "{{if .A}}{{$x := 1}}{{end}}{{$x}}",
     "ERROR: template: t:1: variable \"$x\" is not declared"},
    {"assignment to undeclared", "{{$y = 1}}",
     "ERROR: template: t:1: variable \"$y\" is not declared"},
    {"unterminated string", "{{\"abc}}", "ERROR: template: t:1: quoted string is never closed"},
    {"bad number", "{{3x}}", "ERROR: template: t:1: malformed number \"3x\""},
    {"bad character", "{{.A # 1}}", "ERROR: template: t:1: unexpected character \"#\" in action"},
    {"argument to a non-function", "{{.A .B}}",
     "ERROR: template: t:1: only a function takes arguments; found .B"},
    {"pipe into a non-function", "{{.A | .B}}",
     "ERROR: template: t:1: after \"|\" comes a function, not .B"},
    {"template name not quoted", "{{template x}}",
     "ERROR: template: t:1: template needs a quoted template name, found x"},
    {"define inside a block", "{{if 1}}{{define \"x\"}}{{end}}{{end}}",
     "ERROR: template: t:1: define is allowed only at the top level"},
    {"unclosed parenthesis", "{{(len .A}}",
     "ERROR: template: t:1: unexpected }} in parenthesized pipeline"},
    {"keyword as operand", "{{len if}}", "ERROR: template: t:1: unexpected if in command"},
};

TEST(TemplateParse, ErrorsNameTemplateAndLine) {
    for (const Case& c : kParseErrors) {
        SCOPED_TRACE(c.name);
        // An empty map is enough, since these errors do not depend on any value.
        EXPECT_EQ(render(c.in, Value::map()), c.out);
    }
}

// Input decides how deep the parser has to go, so depth needs a limit that gives an ordinary error
// before the stack runs out.
TEST(TemplateParse, DeepNestingIsAnErrorNotACrash) {
    std::string deep;
    // The blocks are never closed. The depth error must therefore come before the parser reaches
    // the end of the text, where it would report a missing end instead.
    for (int i = 0; i < 5000; ++i)
        deep += "{{if 1}}";
    EXPECT_EQ(render(deep, Value::map()), "ERROR: template: t:1: nesting too deep");
    // Parentheses nest within a single action, so they need the limit just as blocks do.
    std::string parens = "{{";
    for (int i = 0; i < 5000; ++i)
        parens += "(";
    parens += "}}";
    EXPECT_EQ(render(parens, Value::map()), "ERROR: template: t:1: nesting too deep");
}

// These templates are well formed and fail for what they refer to. List has three entries, so
// position 5 is outside 0 to 2. A field of the text Name is an error, whereas a field of a missing
// key writes nothing, as a row in kLanguage shows.
constexpr Case kExecErrors[] = {
    {"embed with no layout", "<p>\n{{embed}}</p>",
     "ERROR: template: t:2: embed: no layout is in use, so there is no page to "
     "embed"},
    {"missing template", "{{template \"nope\"}}",
     "ERROR: template: t:1: template \"nope\" is not defined"},
    {"field of a text", "{{.Name.X}}",
     "ERROR: template: t:1: field X of a string: only maps have fields"},
    {"index out of range", "{{index .List 5}}",
     "ERROR: template: t:1: index: position out of range"},
    {"len of a number", "{{len .Two}}", "ERROR: template: t:1: len: a number has no length"},
    {"compare text with number", "{{lt .Name 1}}",
     "ERROR: template: t:1: lt: cannot compare a string with a number"},
    {"range over a number", "{{range .Two}}{{end}}",
     "ERROR: template: t:1: range over a number: only lists, maps and null can be ranged over"},
    {"wrong arity", "{{not 1 2}}", "ERROR: template: t:1: not takes 1 argument, got 2"},
    {"endless recursion", "{{define \"r\"}}{{template \"r\"}}{{end}}{{template \"r\"}}",
     "ERROR: template: r: template calls nested more than 100 deep"},
};

TEST(TemplateExecute, Errors) {
    // The data matters here: with an empty map, Name.X would be a field of a missing key and give
    // no error.
    const Value d = data();
    for (const Case& c : kExecErrors) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(render(c.in, d), c.out);
    }
}

// The limit of 100 nested calls does not bound depth alone. With 60 blocks around each call, it
// would allow about 6000 nested levels, so the total must be limited as well.
TEST(TemplateExecute, NestedBlocksInRecursionAreBounded) {
    std::string page = "{{define \"r\"}}";
    for (int i = 0; i < 60; ++i)
        page += "{{if 1}}";
    page += "{{template \"r\"}}";
    for (int i = 0; i < 60; ++i)
        page += "{{end}}";
    page += "{{end}}{{template \"r\"}}";
    // The text differs from the one for 100 nested calls, which shows that the other limit was
    // reached first.
    EXPECT_EQ(render(page, Value::map()), "ERROR: template: r:1: templates nested too deeply");
}

TEST(TemplateExecute, EmbedWritesTheWrappedPage) {
    // The options hold only a pointer to this string, so it must outlive the render call.
    const std::string page = "<b>page</b>";
    ExecOptions exec;
    exec.embedded = &page;
    // The bold tags arrive unescaped, because the embedded page is finished output and not a
    // value.
    EXPECT_EQ(render("<main>{{embed}}</main>", Value::map(), exec), "<main><b>page</b></main>");
}

TEST(TemplateExecute, StepLimitEndsRunawayWork) {
    ExecOptions exec;
    // The first call in each body is followed to its end before the second, so the depth grows
    // first. The limit must be small enough to be reached before 100 nested calls, or the error
    // would be a different one.
    exec.maxSteps = 50;
    const std::string_view doubling =
        "{{define \"r\"}}{{template \"r\"}}{{template \"r\"}}{{end}}{{template \"r\"}}";
    EXPECT_EQ(render(doubling, Value::map(), exec),
              "ERROR: template: r:1: execution step limit reached");
}

TEST(TemplateSet, LaterDefinitionReplacesEarlier) {
    TemplateSet set("s", {});
    ASSERT_TRUE(set.parse("a", "{{define \"x\"}}one{{end}}"));
    // The call stands in the same text as the second definition, and b is parsed after a, so the
    // later definition has to win.
    ASSERT_TRUE(set.parse("b", "{{define \"x\"}}two{{end}}{{template \"x\"}}"));
    std::string out;
    ASSERT_TRUE(set.execute("b", Value::map(), out));
    EXPECT_EQ(out, "two");
    // A text that holds nothing but a definition is still entered under its own name.
    EXPECT_TRUE(set.contains("a"));
}

TEST(TemplateSet, FailedParseLeavesSetUnchanged) {
    TemplateSet set("s", {});
    // The definition of x is complete before the unknown function is met. Neither x nor a may be
    // entered, so a parse must succeed as a whole before it changes the set.
    ASSERT_FALSE(set.parse("a", "{{define \"x\"}}one{{end}}{{oops}}"));
    EXPECT_FALSE(set.contains("a"));
    EXPECT_FALSE(set.contains("x"));
}

// The first renders race for the analysis; all of them must see the same, whole page.
TEST(TemplateSet, ConcurrentFirstRendersAgree) {
    TemplateSet set("s", {});
    // The called template, the HTML comment and the script action give the analysis several
    // results to produce, so a thread that saw only part of them would write a different page.
    ASSERT_TRUE(set.parse("p", "{{define \"i\"}}<b>{{.}}</b>{{end}}<!-- x --><p>"
                               "{{template \"i\" \"<\"}}</p><script>/* c */{{\"s\"}}</script>"));
    // Sized before any thread starts and not resized later, so each thread can keep a reference to
    // its own element without a lock.
    std::vector<std::string> outs(8);
    std::vector<std::thread> threads;
    for (std::string& out : outs)
        threads.emplace_back([&set, &out] {
            // The early passes may meet the analysis while it is running, the later ones use its
            // finished result.
            for (int i = 0; i < 50; ++i) {
                out.clear();
                if (!set.execute("p", Value::map(), out))
                    out = "error";
            }
        });
    // All threads must be joined before the strings are read, and before set and outs, which they
    // use by reference, are destroyed.
    for (std::thread& t : threads)
        t.join();
    // Two blanks stand before the quoted s: one replaces the script comment, the other is put
    // before the value.
    for (const std::string& out : outs)
        EXPECT_EQ(out, "<p><b>&lt;</b></p><script>  \"s\" </script>");
}

} // namespace
} // namespace web::tmpl
