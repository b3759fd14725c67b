// The page as sent: the changes static text goes through, the escaping of action output in
// each context, and the contexts a page may not end in.
#include "web/views/template_context.h"

#include "tests/support/render_template.h"
#include "web/views/template_render.h"

#include <gtest/gtest.h>

#include <string>

namespace web::tmpl {
namespace {

using testsupport::render;

struct Case {
    // Reported through SCOPED_TRACE when a row fails; it takes no part in the comparison.
    const char* name;
    // The views point at string literals, which live as long as the program. A view made from a
    // plain literal ends at the first NUL byte, so a row that contained one would be cut short
    // there.
    std::string_view in;
    // The exact bytes expected, blanks included, so one space or two makes a difference. A row
    // that must fail holds the whole message, beginning with ERROR.
    std::string_view out;
};

// No row needs data. A removed script block comment leaves one space, or one line feed if it held
// a line break, because JavaScript can end a statement at a line break and the tokens on either
// side must not join. In the substitution row the blanks around the comment stay too, which makes
// three before the closing brace. Strings, regular expressions, unquoted CSS urls and attribute
// values have rows with comment look-alikes that must stay as they are.
constexpr Case kStaticText[] = {
    {"plain text and tags unchanged", "<p class=\"a\">Hi & bye > x</p>",
     "<p class=\"a\">Hi & bye > x</p>"},
    {"HTML comment removed", "a<!-- note -->b", "ab"},
    {"HTML comment over lines removed", "a<!--\n<p>x</p>\n-->b", "ab"},
    {"lone < before a blank", "a < b", "a &lt; b"},
    {"< before a digit", "1<2", "1&lt;2"},
    {"< at the end", "a<", "a&lt;"},
    {"</ not followed by a letter", "a</ b", "a&lt;/ b"},
    {"<! other than a comment or doctype", "<![CDATA[x]]>", "&lt;![CDATA[x]]>"},
    {"<? processing instruction", "<?xml?>", "&lt;?xml?>"},
    {"doctype unchanged", "<!DOCTYPE html>\n<html>", "<!DOCTYPE html>\n<html>"},
    {"doctype in any case", "<!doctype html>", "<!doctype html>"},
    {"end tag unchanged", "<p>x</p >", "<p>x</p >"},
    {"> inside a quoted attribute", "<a title=\"a>b\">x</a>", "<a title=\"a>b\">x</a>"},
    {"< inside an attribute", "<a title='a<b'>c</a>", "<a title='a<b'>c</a>"},
    {"comment-like text inside an attribute", "<a title=\"<!--x-->\">", "<a title=\"<!--x-->\">"},
    {"title: every < but the end tag", "<title>a<b</b></title>", "<title>a&lt;b&lt;/b></title>"},
    {"textarea: comment is text", "<textarea><!--x--></textarea>",
     "<textarea>&lt;!--x--></textarea>"},
    {"title end tag in any case", "<TITLE>x</Title>y< z", "<TITLE>x</Title>y&lt; z"},
    {"script block comment without break", "<script>a/* x */b</script>", "<script>a b</script>"},
    {"script block comment with LF", "<script>a/* x\ny */b</script>", "<script>a\nb</script>"},
    {"script block comment with CR", "<script>a/*\r*/b</script>", "<script>a\nb</script>"},
    {"script block comment with U+2028", "<script>a/*\xE2\x80\xA8*/b</script>",
     "<script>a\nb</script>"},
    {"script block comment with U+2029", "<script>a/*\xE2\x80\xA9*/b</script>",
     "<script>a\nb</script>"},
    {"script // comment keeps the line break", "<script>a // c\nb</script>",
     "<script>a \nb</script>"},
    {"script <!-- line comment", "<script><!-- c\nx</script>", "<script>\nx</script>"},
    {"script --> line comment", "<script>-->c\nx</script>", "<script>\nx</script>"},
    {"script #! line comment", "<script>#!/bin/node\nx</script>", "<script>\nx</script>"},
    {"script line comment up to the end tag", "<script>x//c</script>", "<script>x</script>"},
    {"script code unchanged", "<script>if (a < b && c > d) { f(\"x\", 'y', `z`); }</script>",
     "<script>if (a < b && c > d) { f(\"x\", 'y', `z`); }</script>"},
    {"division is not a regexp", "<script>x = a / b / c;</script>",
     "<script>x = a / b / c;</script>"},
    {"// inside a string is not a comment", "<script>s = \"http://x\";</script>",
     "<script>s = \"http://x\";</script>"},
    {"/* inside a regexp is not a comment", "<script>r = /a/* 2;</script>",
     "<script>r = /a/* 2;</script>"},
    {"regexp with a class holding /", "<script>r = /[/]/g; // c\n</script>",
     "<script>r = /[/]/g; \n</script>"},
    {"</script in a string", "<script>s = \"</script>\";</script>",
     "<script>s = \"\\x3C/script>\";</script>"},
    {"<script in any case in a string", "<script>s = '<SCRIPT>';</script>",
     "<script>s = '\\x3CSCRIPT>';</script>"},
    {"<!-- in a template literal", "<script>s = `<!--`;</script>",
     "<script>s = `\\x3C!--`;</script>"},
    {"<script in a regexp", "<script>r = /<\\/script|<script>/;</script>",
     "<script>r = /<\\/script|\\x3Cscript>/;</script>"},
    {"other < in a string unchanged", "<script>s = \"<b>\";</script>",
     "<script>s = \"<b>\";</script>"},
    {"template literal substitution is code", "<script>s = `a${ b /* c */ }d`;</script>",
     "<script>s = `a${ b   }d`;</script>"},
    {"JSON script type is script", "<script type=\"application/json\">{\"a\":1} /* c */</script>",
     "<script type=\"application/json\">{\"a\":1}  </script>"},
    {"module script", "<script type=module>/* c */</script>", "<script type=module> </script>"},
    {"JS type with parameters", "<script type=\"text/javascript; charset=utf-8\">//c\n</script>",
     "<script type=\"text/javascript; charset=utf-8\">\n</script>"},
    {"importmap script is text", "<script type=\"importmap\">/* c */ a < b <!--x--></script>",
     "<script type=\"importmap\">/* c */ a &lt; b </script>"},
    {"template script is text", "<script type=text/x-template><!--x--></script>",
     "<script type=text/x-template></script>"},
    {"script type: blanks and case do not count",
     "<script type=\" Text/JavaScript ;x\">/* c */</script>",
     "<script type=\" Text/JavaScript ;x\"> </script>"},
    {"script type: a blank inside counts", "<script type=\"text/ javascript\">/* c */</script>",
     "<script type=\"text/ javascript\">/* c */</script>"},
    {"script type: a long +json type is script",
     "<script type=\"application/vnd.example.long-vendor-name+json \">/* c */</script>",
     "<script type=\"application/vnd.example.long-vendor-name+json \"> </script>"},
    {"script type: a long other type is text",
     "<script type=\"application/vnd.example.long-vendor-name+js on\">/* c */</script>",
     "<script type=\"application/vnd.example.long-vendor-name+js on\">/* c */</script>"},
    {"script type: only the first counts", "<script type=\"\" type=\"text/plain\">/* c */</script>",
     "<script type=\"\" type=\"text/plain\"> </script>"},
    {"script type: a first without value counts", "<script type type=text/plain>/* c */</script>",
     "<script type type=text/plain> </script>"},
    {"script type: a second script type does not count",
     "<script type=text/plain TYPE=module><!--x--></script>",
     "<script type=text/plain TYPE=module></script>"},
    {"style block comment", "<style>a{}/* x\n */b{}</style>", "<style>a{} b{}</style>"},
    {"style // comment", "<style>a{} // c\nb{}</style>", "<style>a{} \nb{}</style>"},
    {"style strings keep comment-like text", "<style>a{content:\"/* x */\"}</style>",
     "<style>a{content:\"/* x */\"}</style>"},
    {"style code unchanged", "<style>a > b { color: red; }</style>",
     "<style>a > b { color: red; }</style>"},
    {"style unquoted url keeps its //",
     "<style>a{background:url(http://ex/x.png)} // c\nb{}</style>",
     "<style>a{background:url(http://ex/x.png)} \nb{}</style>"},
    {"style url in any case, blanks and escapes",
     "<style>a{b:URL( //ex/a\\)b.png );c:url(\n//x)}</style>",
     "<style>a{b:URL( //ex/a\\)b.png );c:url(\n//x)}</style>"},
    {"style quoted url", "<style>a{b:url( \"//ex/)\" )}//c\n</style>",
     "<style>a{b:url( \"//ex/)\" )}\n</style>"},
    {"style name ending in url is no url", "<style>a{b:myurl(//c\n)}</style>",
     "<style>a{b:myurl(\n)}</style>"},
    {"style url without its ) ends at the end tag", "<style>a{b:url(//x</style>a < b",
     "<style>a{b:url(//x</style>a &lt; b"},
    {"text after script", "<script>x</script>a < b", "<script>x</script>a &lt; b"},
    {"onclick code unchanged", "<a onclick=\"f(/* c */ 1) // d\">x</a>",
     "<a onclick=\"f(/* c */ 1) // d\">x</a>"},
    {"trim markers", "a  {{- \"b\" -}}  c", "abc"},
    {"template comment", "a{{/* note */}}b{{- /* x */ -}} c", "abc"},
};

// The script type rows depend on which rules the body gets. The first type attribute decides:
// empty or without a value it means JavaScript, so a block comment shrinks to a space, while
// text/plain means text, so the block comment stays and an HTML comment goes. A second type
// attribute changes neither outcome.
TEST(StaticText, ChangesAsSent) {
    for (const Case& c : kStaticText) {
        // The trace lasts for one pass of the loop. EXPECT_EQ does not stop the test, so one run
        // lists every row that differs.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(render(c.in), c.out);
    }
}

// Covers what the table leaves out: CRLF, tabs, control characters and bytes that are not valid
// UTF-8 must all pass through static text.
TEST(StaticText, WhiteSpaceAndBytesElsewhereUnchanged) {
    std::string page = "<!DOCTYPE html>\n<html lang=\"en\">\r\n\t<body>";
    // The counter is an int because a char could not reach 0x100 to end the loop. The 128 bytes in
    // rising order do not form valid UTF-8, so a renderer that decoded and re-encoded text would
    // change them.
    for (int b = 0x80; b < 0x100; ++b)
        page.push_back(static_cast<char>(b));
    // The hex escape ends at the angle bracket, which is not a hex digit. A letter from a to f
    // there would be read as part of the escape.
    page += "\x01\x7F</body></html>\n";
    EXPECT_EQ(render(page), page);
}

// Each value holds characters that matter in some context. S mixes markup, both kinds of quote and
// an ampersand; J has an end tag, a quote, a backslash, a line feed and U+2028, which older
// JavaScript does not allow bare in a string. Q ends in a two-byte UTF-8 letter, so the URL query
// row must show two percent escapes, C3 and A9. Changing a value here changes the expected text of
// the rows that use it.
Value sample() {
    return Value::map({
        {"S", Value::string("<a href=\"x\">'O&K'</a>")},
        {"U", Value::string("javascript:alert(1)")},
        {"H", Value::string("https://example.org/a b?q=1&r=<2>")},
        {"Q", Value::string("a b&c=d/é")},
        {"N", Value::number(-1)},
        {"F", Value::number(2.5)},
        {"B", Value::boolean(true)},
        {"L", Value::array({Value::number(1), Value::string("</script>")})},
        {"J", Value::string("</script>\"\\\n\xE2\x80\xA8")},
        {"C", Value::string("red")},
        {"X", Value::string("expression(alert(1))")},
        {"A", Value::string("onclick")},
        {"P", Value::string("checked")},
        {"E", Value::string("")},
    });
}

// The same value comes out differently by position. In script, N is -1 and is written with a blank
// on each side, since 1- followed directly by -1 would read as a decrement. An empty regexp
// becomes a group that matches nothing, because two slashes in a row would start a comment. In a
// CSS string each escape ends in a blank, or a following letter such as a would count as one more
// hex digit. In onclick the value is first made JSON, then HTML-escaped, so a quote becomes a
// backslash and then an entity.
constexpr Case kActions[] = {
    {"HTML text", "<p>{{.S}}</p>", "<p>&lt;a href=&#34;x&#34;&gt;&#39;O&amp;K&#39;&lt;/a&gt;</p>"},
    {"missing key writes nothing", "<p>{{.Nothing}}{{.Nothing.Deeper}}</p>", "<p></p>"},
    {"numbers and bools", "{{.N}} {{.F}} {{.B}}", "-1 2.5 true"},
    {"title element", "<title>{{.S}}</title>",
     "<title>&lt;a href=&#34;x&#34;&gt;&#39;O&amp;K&#39;&lt;/a&gt;</title>"},
    {"quoted attribute", "<a title=\"{{.S}}\">",
     "<a title=\"&lt;a href=&#34;x&#34;&gt;&#39;O&amp;K&#39;&lt;/a&gt;\">"},
    {"unquoted attribute", "<a title={{.Q}}>", "<a title=a&#32;b&amp;c&#61;d/é>"},
    {"unsafe URL scheme", "<a href=\"{{.U}}\">", "<a href=\"about:invalid#unsafe\">"},
    {"unsafe scheme in any case", "<a href='{{\"JavaScript:x\"}}'>",
     "<a href='about:invalid#unsafe'>"},
    {"safe URL normalised", "<a href=\"{{.H}}\">",
     "<a href=\"https://example.org/a%20b?q=1&amp;r=%3C2%3E\">"},
    {"URL after a static start is not filtered", "<a href=\"/to/{{.U}}\">",
     "<a href=\"/to/javascript:alert(1)\">"},
    {"URL query part", "<a href=\"/s?q={{.Q}}\">", "<a href=\"/s?q=a%20b%26c%3Dd%2F%C3%A9\">"},
    {"src is a URL attribute", "<img src={{.U}}>", "<img src=about:invalid#unsafe>"},
    {"script value is JSON", "<script>var s = {{.J}};</script>",
     "<script>var s =  \"\\u003c/script\\u003e\\\"\\\\\\n\\u2028\" ;</script>"},
    {"script number keeps apart", "<script>x = 1-{{.N}};</script>", "<script>x = 1- -1 ;</script>"},
    {"script list", "<script>x = {{.L}};</script>",
     "<script>x =  [1,\"\\u003c/script\\u003e\"] ;</script>"},
    {"inside a script string", "<script>s = \"{{.J}}\";</script>",
     "<script>s = \"\\u003c\\u002fscript\\u003e\\u0022\\u005c\\u000a\\u2028\";</script>"},
    {"inside a template literal", "<script>s = `{{\"${x}`\"}}`;</script>",
     "<script>s = `\\u0024\\u007bx\\u007d\\u0060`;</script>"},
    {"inside a regexp", "<script>r = /{{\"a.b\"}}/;</script>", "<script>r = /a\\u002eb/;</script>"},
    {"empty regexp", "<script>r = /{{.E}}/;</script>", "<script>r = /(?:)/;</script>"},
    {"inside a script comment", "<script>/* {{.S}} */x</script>", "<script> x</script>"},
    {"inside an HTML comment", "a<!-- {{.S}} -->b", "ab"},
    {"onclick value", "<a onclick=\"f({{.S}})\">",
     "<a onclick=\"f( &#34;\\u003ca "
     "href=\\&#34;x\\&#34;\\u003e&#39;O\\u0026K&#39;\\u003c/a\\u003e&#34; )\">"},
    {"style value allowed", "<p style=\"color: {{.C}}\">", "<p style=\"color: red\">"},
    {"style value filtered", "<style>p { width: {{.X}} }</style>",
     "<style>p { width: unsafe }</style>"},
    {"style value after an unquoted url", "<p style=\"b:url(//ex/x.png); color: {{.C}}\">",
     "<p style=\"b:url(//ex/x.png); color: red\">"},
    {"inside an unquoted url", "<style>p { b: url({{.X}}) }</style>",
     "<style>p { b: url(unsafe) }</style>"},
    {"style string", "<style>p:after { content: \"{{.S}}\" }</style>",
     "<style>p:after { content: \"\\3c a\\20 href\\3d \\22 x\\22 \\3e \\27 O\\26 K\\27 \\3c \\2f "
     "a\\3e \" }</style>"},
    {"attribute name", "<input {{.P}}>", "<input checked>"},
    {"attribute name that would run code", "<a {{.A}}=\"x\">", "<a data-unsafe=\"x\">"},
    {"script type written by an action is script",
     "<script type=\"{{\"text/plain\"}}\">/* c */</script>",
     "<script type=\"text/plain\"> </script>"},
};

TEST(ActionOutput, EscapedForItsContext) {
    // One const value serves all rows, so no row depends on what an earlier one did.
    const Value data = sample();
    for (const Case& c : kActions) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(render(c.in, data), c.out);
    }
}

// The context after a control block has to be known before any data is seen, so every way through
// the block must end in the same one.
TEST(ActionOutput, ControlBranchesMustAgree) {
    // Without data the condition is false and the body is skipped. The absent else counts as an
    // empty branch, still inside the tag, and the body ends there too, so the page is accepted.
    EXPECT_EQ(render("<a {{if .B}}href=\"x\"{{end}}>"), "<a >");
    EXPECT_EQ(render("<a href=\"{{if .B}}/a{{else}}/b{{end}}\">", sample()), "<a href=\"/a\">");
    // The body ends in a tag and the absent else in text. The error comes although no data is
    // given and the body would not run, so it does not depend on the branch taken.
    EXPECT_EQ(render("{{if .B}}<a{{end}}"),
              "ERROR: template: t:1: the branches of {{if}} end in different contexts: a tag "
              "and text");
    // A range body can run many times, so each pass must end in the context where the next begins.
    // Here a second pass would start inside the tag opened by the first.
    EXPECT_EQ(render("{{range .L}}<p{{end}}>"),
              "ERROR: template: t:1: the body of {{range}} ends in a tag but begins in text");
}

// Escaping belongs to the place of the call, not to the definition. A template called from three
// contexts needs three different treatments of its one action.
TEST(ActionOutput, CalledTemplateIsEscapedWhereItIsCalled) {
    // The first two calls pass the same S, once in text and once in script; the third passes U as
    // a whole href value, where its scheme is judged.
    const std::string_view page =
        "{{define \"v\"}}{{.}}{{end}}<p>{{template \"v\" .S}}</p>"
        "<script>x = {{template \"v\" .S}};</script><a href=\"{{template \"v\" .U}}\">";
    EXPECT_EQ(
        render(page, sample()),
        "<p>&lt;a href=&#34;x&#34;&gt;&#39;O&amp;K&#39;&lt;/a&gt;</p>"
        "<script>x =  \"\\u003ca href=\\\"x\\\"\\u003e'O\\u0026K'\\u003c/a\\u003e\" ;</script>"
        "<a href=\"about:invalid#unsafe\">");
}

// The messages name the template but no line, unlike errors raised at an action. The string row
// must report both the string and the element that holds it.
constexpr Case kEndings[] = {
    {"inside a tag", "<p class=\"a\"", "ERROR: template: t: ends inside a tag"},
    {"inside a tag name", "<div", "ERROR: template: t: ends inside a tag"},
    {"inside an attribute value", "<a href=\"x",
     "ERROR: template: t: ends inside an attribute value"},
    {"inside an HTML comment", "a<!-- b", "ERROR: template: t: ends inside an HTML comment"},
    {"inside a script element", "<script>x()", "ERROR: template: t: ends inside a script element"},
    {"inside a script string", "<script>'x",
     "ERROR: template: t: ends inside a string in a script element"},
    {"inside a style element", "<style>p{}", "ERROR: template: t: ends inside a style element"},
    {"inside a title element", "<title>x", "ERROR: template: t: ends inside a title element"},
};

TEST(Escaping, PageMustEndInText) {
    for (const Case& c : kEndings) {
        SCOPED_TRACE(c.name);
        // These rows contain no actions, so each failure comes from where the static text stops
        // and not from a value.
        EXPECT_EQ(render(c.in), c.out);
    }
}

// An attribute name decides how its value is escaped, so a name put together from static text and
// an action is refused. An action that supplies the whole name is accepted, as the rows for P and
// A in kActions show.
TEST(Escaping, ActionInsideANameIsRefused) {
    EXPECT_EQ(render("<a on{{.X}}=\"y\">"),
              "ERROR: template: t:1: an action cannot stand inside an attribute name");
    EXPECT_EQ(render("<d{{.X}}>"),
              "ERROR: template: t:1: an action cannot stand inside a tag name");
}

// Pins the limit from both sides: 255 open braces within the substitution pass and one more is an
// error. A count that wrapped at 256 would fall back to 0 and take a later closing brace for the
// end of the substitution.
TEST(Escaping, TemplateLiteralBracesAreCountedWithoutWrapping) {
    std::string open = "<script>x=`${ ";
    std::string close = "}`</script>";
    for (int k = 0; k < 255; ++k) {
        open += "{ ";
        // Closing braces go in front, before the one that ends the substitution, so the page stays
        // balanced at every depth.
        close = "} " + close;
    }
    EXPECT_EQ(render(open + close), open + close);
    // The added pair is balanced as well, so only the greater depth can cause the error.
    EXPECT_EQ(render(open + "{ } " + close),
              "ERROR: template: t:1: braces nested too deeply in a template literal");
}

// The analysis follows each template once per context it is called in, so it must stay
// linear in the text and contexts must not grow without end. With either fault back, these
// pages take hours to analyse (or fail) instead of milliseconds.
TEST(Escaping, AnalysisStaysLinear) {
    {
        // Each of the 100000 attributes adds 23 characters. Going back over all earlier ones at
        // each new one would take about five billion steps.
        SCOPED_TRACE("a tag with very many type attributes");
        std::string page = "<script";
        for (int k = 0; k < 100000; ++k)
            page += " type=\"text/javascript\"";
        page += "></script>";
        // No time is measured; a slow analysis shows only in how long the test runs.
        EXPECT_EQ(render(page), page);
    }
    {
        // Each call adds text to the same unfinished attribute value. A context that stored the
        // whole value would be new at every level, and following the calls would not come to an
        // end.
        SCOPED_TRACE("a template that calls itself inside a script type");
        // The call would recurse for ever at run time; the analysis must settle first.
        EXPECT_EQ(render("{{define \"t\"}}ab{{template \"t\"}}{{end}}"
                         "<script type=\"{{template \"t\"}}\"></script>"),
                  "ERROR: template: t: template calls nested more than 100 deep");
    }
}

TEST(Escaping, FailureIsKeptAndRepeated) {
    // Uses a TemplateSet directly, because the point is what a second execute on the same set
    // returns.
    TemplateSet set("s", {});
    // Parsing accepts the open tag; the bad ending is reported only by execute.
    ASSERT_TRUE(set.parse("t", "<p"));
    std::string out;
    const auto first = set.execute("t", Value::map(), out);
    const auto second = set.execute("t", Value::map(), out);
    // Both results must be failures before error() is read below, hence ASSERT and not EXPECT.
    ASSERT_FALSE(first);
    ASSERT_FALSE(second);
    EXPECT_EQ(first.error().text(), second.error().text());
}

} // namespace
} // namespace web::tmpl
