/*
 * Pins the exact text of reason phrases and answer heads, and the verdicts on multipart content
 * types and bodies. Head cases go through headOf, whose fixed date makes the output repeatable, so
 * whole heads can be compared byte for byte, field order included. The multipart cases first
 * extract a boundary from a content type, then check bodies against a boundary given directly.
 */
#include "core/answer.h"

#include "core/multipart.h"

#include <gtest/gtest.h>

namespace core {
namespace {

std::string headOf(const AnswerHead& a) {
    std::string out;
    appendAnswerHead(a, "Sun, 06 Nov 1994 08:49:37 GMT", out);
    return out;
}

TEST(ReasonPhrase, KnownAndUnknown) {
    EXPECT_EQ(reasonPhrase(413), "Request Entity Too Large");
    EXPECT_EQ(reasonPhrase(418), "I'm a teapot");
    // A gap inside the range of known codes gets the same fallback text as a code beyond it.
    EXPECT_EQ(reasonPhrase(425), "Unknown Status Code");
    EXPECT_EQ(reasonPhrase(600), "Unknown Status Code");
    // Both ends of the table and of the codes it indexes.
    EXPECT_EQ(reasonPhrase(100), "Continue");
    EXPECT_EQ(reasonPhrase(511), "Network Authentication Required");
    EXPECT_EQ(reasonPhrase(599), "Unknown Status Code");
    // Codes below 100 or above 599 must fall back too, without reaching outside the table.
    EXPECT_EQ(reasonPhrase(0), "Unknown Status Code");
    EXPECT_EQ(reasonPhrase(-1), "Unknown Status Code");
    EXPECT_EQ(reasonPhrase(1000), "Unknown Status Code");
}

TEST(AnswerHead, DefaultFieldsAndOrder) {
    struct Case {
        const char* name;
        // 0 stands for a status never set and is written as 200 OK.
        int status;
        std::string body;
        // When empty, a non-empty body gets the text/plain default, while an empty body gets no
        // type field at all.
        std::string contentType;
        // Leaves the body out but not its length: "abc" still gives Content-Length: 3.
        bool skipBody;
        bool close;
        std::string expected;
    };
    const std::string date = "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n";
    const Case cases[] = {
        {"default type", 0, "{}", "", false, false,
         "HTTP/1.1 200 OK\r\n" + date +
             "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\n\r\n"},
        {"empty body has length 0 and no type", 200, "", "", false, false,
         "HTTP/1.1 200 OK\r\n" + date + "Content-Length: 0\r\n\r\n"},
        {"HEAD keeps the length", 200, "abc", "application/json", true, false,
         "HTTP/1.1 200 OK\r\n" + date +
             "Content-Type: application/json\r\nContent-Length: 3\r\n\r\n"},
        {"304 has no length", 304, "", "", false, false,
         "HTTP/1.1 304 Not Modified\r\n" + date + "\r\n"},
        {"close comes last", 404, "x", "", false, true,
         "HTTP/1.1 404 Not Found\r\n" + date +
             "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 1\r\nConnection: "
             "close\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AnswerHead a;
        a.status = c.status;
        a.body = c.body;
        a.contentType = c.contentType;
        a.skipBody = c.skipBody;
        a.connectionClose = c.close;
        EXPECT_EQ(headOf(a), c.expected);
    }
}

TEST(AnswerHead, OtherFieldsBeforeConnectionClose) {
    AnswerHead a;
    a.status = 405;
    // Two fields are filled in but fieldCount is 1, so the second must not appear in the head.
    a.fields = {{"Allow", "GET, HEAD"}, {"Unused", "x"}};
    a.fieldCount = 1;
    a.connectionClose = true;
    const std::string head = headOf(a);
    // The extra field goes after the length and before Connection, which stays last.
    EXPECT_NE(head.find("Content-Length: 0\r\nAllow: GET, HEAD\r\nConnection: close\r\n\r\n"),
              std::string::npos)
        << head;
    EXPECT_EQ(head.find("Unused"), std::string::npos);
}

TEST(Multipart, BoundaryAndBodies) {
    EXPECT_EQ(multipartBoundary("multipart/form-data; boundary=abc"), "abc");
    // The media type matches in any letter case, other parameters may come first, and a quoted
    // boundary loses its quotes but keeps its space.
    EXPECT_EQ(multipartBoundary("Multipart/Form-Data; charset=x; boundary=\"a b\""), "a b");
    EXPECT_EQ(multipartBoundary("multipart/form-data"), std::nullopt);
    // A boundary counts only under multipart/form-data; another type gives nullopt, just as a
    // missing boundary does.
    EXPECT_EQ(multipartBoundary("text/plain; boundary=abc"), std::nullopt);

    // Each part opens with two hyphens and the boundary; the last delimiter adds two more hyphens
    // to end the body.
    const std::string good =
        "--abc\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n"
        "--abc\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\n2\r\n--abc--\r\n";
    EXPECT_TRUE(checkMultipartBody(good, "abc"));
    // One body for each way to fail: no delimiter at all, a header line without a colon, a part
    // that is never closed, and a delimiter running on into other text, as the x in --abcx.
    const struct {
        std::string_view body;
        std::string_view reason;
    } refused[] = {
        {"no delimiter", "multipart: NextPart: EOF"},
        {"--abc\r\nno colon\r\n\r\nx\r\n--abc--", "malformed MIME header line: no colon"},
        {"--abc\r\nA: b\r\n\r\nunterminated", "multipart: NextPart: EOF"},
        {"--abcx", "multipart: NextPart: boundary is not followed by a line break"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.body);
        const auto checked = checkMultipartBody(c.body, "abc");
        // Fatal, because the error can be read only when the check has failed.
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().text(), c.reason);
    }
}

} // namespace
} // namespace core
