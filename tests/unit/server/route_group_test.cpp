/*
 * Checks which route group a request path, already split into segments, falls into. One table
 * drives the test, and both the words and the number of segments decide the outcome.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "route_group.h"

using quorbal::Engine::Test::RouteGroup;
using quorbal::Engine::Test::routeGroupFor;

TEST(RouteGroups, SegmentsChooseTheGroup) {
    struct Row {
        std::vector<std::string> segments;
        RouteGroup group;
    };
    // Rows sit on both sides of each length limit: download takes exactly two segments, ui one or
    // two, and monitoring is accepted with five but refused with six. Case matters, so "Api" and
    // "UI" match no group.
    const std::vector<Row> rows = {
        {{"download", "x.zip"}, RouteGroup::Download},
        {{"download"}, RouteGroup::None},
        {{"download", "a", "b"}, RouteGroup::None},
        {{"api", "set_time"}, RouteGroup::Camera},
        {{"api", "agent"}, RouteGroup::Camera},  // two segments: a camera command named "agent"
        {{"api", "agent", "get_config"}, RouteGroup::Agent},
        {{"api", "agent", "get_config", "extra", "more", "six"}, RouteGroup::Agent},
        {{"api", "monitoring", "stores"}, RouteGroup::Monitoring},
        {{"api", "monitoring", "devices", "7", "x"}, RouteGroup::Monitoring},
        {{"api", "monitoring", "devices", "7", "x", "y"}, RouteGroup::None},
        {{"api", "other", "thing"}, RouteGroup::None},
        {{"api"}, RouteGroup::None},
        {{}, RouteGroup::None},
        {{"Api", "reboot"}, RouteGroup::None},
        {{"static", "index.html"}, RouteGroup::None},
        {{"ui"}, RouteGroup::Ui},
        {{"ui", "app.js"}, RouteGroup::Ui},
        {{"ui", "a", "b"}, RouteGroup::None},
        {{"UI"}, RouteGroup::None},
    };
    for (const auto& row : rows) {
        // Rebuilds the path for the failure message, e.g. "/api/agent/get_config"; the row without
        // segments shows an empty name.
        std::string name;
        for (const auto& segment : row.segments) name += "/" + segment;
        EXPECT_EQ(routeGroupFor(row.segments), row.group) << "case: " << name;
    }
}
