/*
 * Runs one read callback against a store with a database file and against one without, while a
 * second thread tries to insert a row and the read's cursor is still open. Whether that insert got
 * through, which session the callback was given and how many rows it saw tell if the read had its
 * own connection or shared the writer's under the mutex. A second read then shows what became
 * visible.
 */
#include <future>
#include <mutex>
#include <optional>
#include <string>

#include <Poco/Data/Session.h>
#include <Poco/Exception.h>
#include <gtest/gtest.h>

#include "migrated_database.h"
#include "read_sessions.h"
#include "recognition_records.h"
#include "statement_cache.h"
#include "temp_home.h"

namespace quorbal::Engine::Test {
namespace {

using namespace Poco::Data::Keywords;

// A read begun before a write keeps what it began with, and the write does not wait for it; on the store
// in memory (no file another connection could open) the read is the writer's, under the store lock.
TEST(ReadSessions, AReadRunsBesideTheWriterOrElseUnderTheStoreLock) {
    const std::string folder = Testing::makeScratchFolder("read-sessions");
    Poco::Data::Session writer = Testing::openMigratedDatabase(folder);
    std::mutex storeMutex;
    const struct {
        const char* name;
        std::optional<std::string> path;
        bool besideTheWriter;
    } cases[] = {
        {"the database file", folder + "/service.db", true},
        {"the store in memory", std::nullopt, false},
    };
    for (const auto& row : cases) {
        // Both cases share the writer, so the four rows the first case leaves must go before the
        // second starts.
        writer << "DELETE FROM recognition_queue", now;
        for (const char* sid : {"a", "b", "c"}) insertRecognition(writer, sid, "recognition", "top1", "1", "", "", 0, 0);
        ReadSessions readers(row.path, writer, storeMutex);
        bool wroteMidway = false;
        bool onTheWriter = false;
        int seen = 0;
        readers.read([&](Poco::Data::Session& session) {
            onTheWriter = &session == &writer;
            CachedStatement select(session, "SELECT sid FROM recognition_queue ORDER BY id");
            ASSERT_TRUE(select.step());
            // This step took "a" and the loop below adds "b" and "c", making 3; a visible "d"
            // would make 4.
            seen = 1;
            // Mid-way through the read, another thread records.
            wroteMidway = std::async(std::launch::async, [&] {
                              // A blocking lock here would hang the second case: the read holds
                              // the mutex while it waits in get() for this thread.
                              if (!storeMutex.try_lock()) return false;
                              std::lock_guard<std::mutex> lock(storeMutex, std::adopt_lock);
                              insertRecognition(writer, "d", "recognition", "top1", "1", "", "", 0, 0);
                              return true;
                          }).get();
            while (select.step()) ++seen;
            if (row.besideTheWriter) {
                // Tried only on the separate session, which must refuse writes; on the writer's
                // session the delete could empty the queue.
                EXPECT_THROW((session << "DELETE FROM recognition_queue", now), Poco::Exception);
            }
        });
        EXPECT_EQ(wroteMidway, row.besideTheWriter) << "case: " << row.name;
        EXPECT_EQ(onTheWriter, !row.besideTheWriter) << "case: " << row.name;
        EXPECT_EQ(seen, 3) << "case: " << row.name << ": the read keeps the state it began with";
        std::optional<std::int64_t> depth;
        readers.read([&](Poco::Data::Session& session) { depth = selectQueueSummary(session).depth; });
        EXPECT_EQ(depth, row.besideTheWriter ? 4 : 3) << "case: " << row.name << ": the next read sees the write";
    }
    Testing::removeTree(folder);
}

}  // namespace
}  // namespace quorbal::Engine::Test
