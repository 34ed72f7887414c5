/*
 * Checks that writes from several threads are gathered into shared commits, and what a failure
 * does to the other writes of a group. To make the grouping repeatable, holdACommit blocks one
 * commit from inside its write, queueBehind adds further writes one at a time, and setting the
 * release promise lets everything run. Each writer's future then gives its result or its
 * exception. The release must be set before a future is waited for, or the test hangs.
 */
#include <memory>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <Poco/Data/Session.h>
#include <gtest/gtest.h>

#include "database.h"
#include "group_commit.h"
#include "temp_home.h"
#include "wait_until.h"

namespace quorbal::Engine::Test {
namespace {

using namespace Poco::Data::Keywords;
using namespace std::chrono_literals;

class GroupCommitTest : public ::testing::Test {
protected:
    void SetUp() override {
        session_ << "CREATE TABLE parent (id INTEGER PRIMARY KEY)", now;
        // The deferred reference moves the foreign key check from the insert to the commit. Only
        // parent 1 exists, so a row with parent 2 goes in without error and makes the commit fail.
        session_ << "CREATE TABLE rows (name TEXT, parent INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)",
            now;
        session_ << "INSERT INTO parent VALUES (1)", now;
    }
    void TearDown() override { Testing::removeTree(folder_); }

    static GroupCommit::Write insertRow(const std::string& name, int parent = 1) {
        return [name, parent](Poco::Data::Session& session) {
            // use() binds by reference, so the values are copied into locals that live until now
            // has executed the statement.
            std::string text = name;
            int id = parent;
            session << "INSERT INTO rows VALUES (?, ?)", use(text), use(id), now;
        };
    }

    std::vector<std::string> storedNames() {
        // The same mutex is given to GroupCommit, so this read can't fall in the middle of a
        // commit on the shared session.
        std::lock_guard<std::mutex> lock(store_mutex_);
        std::vector<std::string> names;
        session_ << "SELECT name FROM rows ORDER BY rowid", into(names), now;
        return names;
    }

    // Starts a write on a thread of its own and waits until it is queued behind the commit in progress.
    std::future<void> queueBehind(GroupCommit& writes, GroupCommit::Write write) {
        // Counting up by one works only while a commit is held and the test queues writes one by
        // one; otherwise the queue could shrink or grow in between.
        const std::size_t before = writes.waiting();
        auto done = std::async(std::launch::async, [&writes, write = std::move(write)] { writes.run(write); });
        EXPECT_TRUE(Testing::waitUntil([&] { return writes.waiting() == before + 1; }, 10s));
        return done;
    }

    // Starts a write that holds its commit open until `release` is set and then runs `then`; returns
    // once it holds.
    std::future<void> holdACommit(GroupCommit& writes, std::shared_future<void> release,
                                  GroupCommit::Write then = {}) {
        // Shared with the thread, because this function may return while the thread is still using
        // the promise, and always does so after a timeout.
        auto holding = std::make_shared<std::promise<void>>();
        std::future<void> held = holding->get_future();
        auto done = std::async(std::launch::async, [&writes, release, then, holding] {
            writes.run([&](Poco::Data::Session& session) {
                holding->set_value();
                release.wait();
                if (then) then(session);
            });
        });
        EXPECT_EQ(held.wait_for(10s), std::future_status::ready);
        return done;
    }

    std::string folder_ = Testing::makeScratchFolder("group-commit");
    Poco::Data::Session session_ = openDatabase(folder_ + "/service.db");
    std::mutex store_mutex_;
};

TEST_F(GroupCommitTest, WritesArrivingDuringACommitShareTheNextInTheirOrder) {
    GroupCommit writes(store_mutex_, session_);
    writes.run(insertRow("alone"));
    EXPECT_EQ(writes.commits(), 1u);

    // The first write of the next commit is held inside the transaction while three more arrive.
    std::promise<void> release;
    auto held = holdACommit(writes, release.get_future().share(), insertRow("first"));
    std::vector<std::future<void>> later;
    // queueBehind waits for each write to be queued before the next starts, which fixes the order
    // checked at the end.
    for (const char* name : {"second", "third", "fourth"}) later.push_back(queueBehind(writes, insertRow(name)));
    release.set_value();
    held.get();
    for (auto& write : later) write.get();

    EXPECT_EQ(writes.commits(), 3u);  // "alone", "first", then the three that waited together
    EXPECT_EQ(storedNames(), (std::vector<std::string>{"alone", "first", "second", "third", "fourth"}));
}

TEST_F(GroupCommitTest, AFailingWriteIsRolledBackAloneAndItsWriterHearsWhy) {
    GroupCommit writes(store_mutex_, session_);
    std::promise<void> release;
    // Without a third argument the held commit inserts nothing, so the table shows only the group
    // behind it.
    auto held = holdACommit(writes, release.get_future().share());
    auto before = queueBehind(writes, insertRow("kept before"));
    auto failing = queueBehind(writes, [](Poco::Data::Session& session) {
        // Inserts a row before throwing, so there is something to undo between two neighbours that
        // must survive.
        insertRow("half written")(session);
        throw std::runtime_error("refused");
    });
    auto after = queueBehind(writes, insertRow("kept after"));
    release.set_value();
    held.get();

    before.get();
    after.get();
    // The inner handler checks the message and throws again, so EXPECT_THROW can check the type as
    // well.
    EXPECT_THROW(
        try { failing.get(); } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "refused");
            throw;
        },
        std::runtime_error);
    EXPECT_EQ(storedNames(), (std::vector<std::string>{"kept before", "kept after"}));
}

TEST_F(GroupCommitTest, AFailedCommitFailsTheWholeGroupAndTheNextCommitWorks) {
    GroupCommit writes(store_mutex_, session_);
    std::promise<void> release;
    auto held = holdACommit(writes, release.get_future().share(), insertRow("first"));
    // The missing parent is only checked at the commit, which then fails for everyone in the group.
    auto good = queueBehind(writes, insertRow("good"));
    auto orphan = queueBehind(writes, insertRow("orphan", 2));
    release.set_value();
    EXPECT_NO_THROW(held.get());  // its own commit came before the group
    EXPECT_ANY_THROW(good.get());
    EXPECT_ANY_THROW(orphan.get());

    writes.run(insertRow("next"));
    EXPECT_EQ(storedNames(), (std::vector<std::string>{"first", "next"}));
    // Counts "first" and "next"; the group whose commit failed is not included.
    EXPECT_EQ(writes.commits(), 2u);
}

}  // namespace
}  // namespace quorbal::Engine::Test
