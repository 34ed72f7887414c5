#include <gtest/gtest.h>

#include <Poco/Exception.h>

#include "local_request.h"

using quorbal::Engine::Test::parseRequestTarget;

TEST(RequestTarget, SegmentsAreSplitThenDecodedAndEmptyOnesDropped) {
    struct Row {
        const char* name;
        std::string uri;
        std::vector<std::string> segments;
    };
    const std::vector<Row> rows = {
        {"plain", "/api/get_result", {"api", "get_result"}},
        {"empty segments", "/api//get_result/", {"api", "get_result"}},
        {"root", "/", {}},
        {"encoded slash stays inside", "/download/a%2Fb.zip", {"download", "a/b.zip"}},
        {"encoded space", "/download/my%20file", {"download", "my file"}},
        {"case kept", "/API/Get_Result", {"API", "Get_Result"}},
        {"query cut off", "/api/agent/get_config?x=1", {"api", "agent", "get_config"}},
        {"fragment cut off", "/api/reboot#top", {"api", "reboot"}},
        {"absolute form", "http://127.0.0.1:5555/api/reboot", {"api", "reboot"}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(parseRequestTarget(row.uri).segments, row.segments) << "case: " << row.name;
    }
}

TEST(RequestTarget, QueryIsAnOrderedListOfDecodedPairs) {
    const auto target = parseRequestTarget("/api/monitoring/stores?b=2&a=x%20y&b=3&flag");
    const quorbal::Engine::REST::QueryParams expected = {{"b", "2"}, {"a", "x y"}, {"b", "3"}, {"flag", ""}};
    EXPECT_EQ(target.query, expected);
}

TEST(RequestTarget, MalformedEscapeIsALibraryError) {
    EXPECT_THROW(parseRequestTarget("/api/%zz"), Poco::SyntaxException);
    EXPECT_THROW(parseRequestTarget("/api/get_result%"), Poco::SyntaxException);
}
