#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/JSON/Stringifier.h>
#include <gtest/gtest.h>

#include "compact_json.h"
#include "reply_envelope.h"

namespace quorbal::Engine::Test {
namespace {

using Poco::Dynamic::Var;
using Poco::JSON::Array;
using Poco::JSON::Object;

std::string libraryText(const Var& value) {
    std::ostringstream text;
    Poco::JSON::Stringifier::stringify(value, text, 0, -1);
    return text.str();
}

Object::Ptr deviceInfo() {
    Object::Ptr data = new Object();
    data->set("sn", std::string("SIM0000000001"));
    data->set("item_count", 5);
    data->set("download", false);
    data->set("masterIP", std::string(""));
    data->set("sync_limit", static_cast<std::int64_t>(1000));
    return dataReply(0, data);
}

struct Case {
    const char* name;
    Var value;
};

std::vector<Case> cases() {
    Array::Ptr items = new Array();
    Object::Ptr item = new Object();
    item->set("id", std::string("apple/green"));
    item->set("score", 0.875);
    items->add(item);
    items->add(Var());
    items->add(true);
    Object::Ptr nested = new Object();
    nested->set("items", items);
    nested->set("empty", Object::Ptr(new Object()));
    nested->set("none", Array::Ptr(new Array()));
    Object keyed;
    keyed.set("we\"ird/key", std::string("v"));
    keyed.set("b", -7);
    Array plain;
    plain.add(1);
    plain.add(std::string("two"));
    return {
        {"the envelope of a camera reply", deviceInfo()},
        {"no data", codeReply(-6103)},
        {"nested arrays, objects, null, a double", nested},
        {"object and array held by value", Var(keyed)},
        {"array by value", Var(plain)},
        {"quote, backslash and slash", std::string("say \"hi\" \\ a/b")},
        {"control bytes", std::string("tab\there\nnew\rret\x01\x1f\b\f")},
        {"delete and UTF-8 kept", std::string("caf\xc3\xa9 \xe6\x97\xa5 \x7f")},
        {"empty string", std::string()},
        {"null", Var()},
        {"booleans", false},
        {"int extremes", std::numeric_limits<int>::min()},
        {"int64 extremes", std::numeric_limits<std::int64_t>::min()},
        {"uint64 extremes", std::numeric_limits<std::uint64_t>::max()},
        {"unsigned", 4000000000U},
        {"short", static_cast<short>(-12)},
        {"char", 'x'},
        {"double", -1.5e-7},
        {"float", 2.5F},
        {"parsed text", Poco::JSON::Parser().parse(R"({"z":[1,{"y":"\u00e9\/"}],"a":null,"m":12.25})")},
    };
}

TEST(CompactJson, WritesWhatTheLibraryWrites) {
    for (const Case& row : cases()) {
        std::string text;
        appendCompactJson(text, row.value);
        EXPECT_EQ(text, libraryText(row.value)) << "case: " << row.name;
        EXPECT_EQ(toCompactJson(row.value), text) << "case: " << row.name;
    }
}

TEST(CompactJson, AppendsToWhatTheStringHolds) {
    std::string text = "head:";
    appendCompactJson(text, codeReply(1));
    EXPECT_EQ(text, R"(head:{"code":1,"data":null})");
}

TEST(CompactJson, KeysComeOutInAscendingOrderWithTheirEscapes) {
    Object::Ptr object = new Object();
    object->set("zeta", 1);
    object->set("alpha", std::string("a\"b"));
    object->set("mid/dle", Var());
    EXPECT_EQ(toCompactJson(object), R"({"alpha":"a\"b","mid/dle":null,"zeta":1})");
}

}  // namespace
}  // namespace quorbal::Engine::Test
