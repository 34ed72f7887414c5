#include "rejected_recognitions.h"

#include <filesystem>
#include <system_error>

#include <Poco/Data/RecordSet.h>
#include <Poco/Data/Session.h>
#include <Poco/Data/Statement.h>
#include <Poco/Data/Transaction.h>

#include "platform.h"
#include "session_image_path.h"

namespace quorbal::Engine::Test {
namespace {

namespace fs = std::filesystem;
using namespace Poco::Data::Keywords;

// The retry uses this list on both sides of its INSERT ... SELECT; the rejection uses it for the
// INSERT and spells out the same columns, prefixed with q., in its SELECT. Values pair up by
// position, so a new column must go into both places in the same order.
constexpr const char* kRowColumns =
    "created_at, updated_at, sid, method_of_selection, position_relevance, product_code, product_category, "
    "product_name, product_weight, response_time_ms, image_url";

// Returns an empty string both for an unknown id and for a row whose sid is empty; retryRejected
// skips either one when it is given ids.
std::string sidOfRejected(Poco::Data::Session& session, std::int64_t id) {
    Poco::Int64 row = id;
    std::vector<std::string> sids;
    session << "SELECT sid FROM rejected_recognitions WHERE id = ?", use(row), into(sids), now;
    return sids.empty() ? std::string() : sids.front();
}

std::string text(Poco::Data::RecordSet& rows, size_t column) {
    const Poco::Dynamic::Var value = rows.value(column);
    return value.isEmpty() ? std::string() : value.convert<std::string>();
}

// NULL and text that does not convert to a number both read as 0, so one odd product code does not
// stop a whole listing.
std::int64_t integer(Poco::Data::RecordSet& rows, size_t column) {
    const Poco::Dynamic::Var value = rows.value(column);
    if (value.isEmpty()) return 0;
    try {
        return value.convert<Poco::Int64>();
    } catch (const Poco::Exception&) {
        return 0;
    }
}

}  // namespace

std::string rejectedPictureFolder(const std::string& imagesFolder) {
    return (fs::path(imagesFolder) / "rejected").string();
}

std::uint64_t rejectRecognition(Poco::Data::Session& session, const std::string& imagesFolder, std::int64_t id,
                                const Refusal& refusal, std::int64_t maxCount) {
    Poco::Int64 row = id;
    Poco::Int32 status = refusal.status;
    std::string reason = refusal.reason;
    std::string body = refusal.body.substr(0, kRefusalBodyBytes);
    std::vector<std::string> sids;
    {
        Poco::Data::Transaction transaction(session);
        session << "SELECT sid FROM recognition_queue WHERE id = ?", use(row), into(sids), now;
        if (sids.empty()) return 0;
        session << std::string("INSERT INTO rejected_recognitions (id, ") + kRowColumns +
                       ", recognition_values, http_status, http_reason, reply_body, rejected_at) "
                       "SELECT q.id, q.created_at, q.updated_at, q.sid, q.method_of_selection, q.position_relevance, "
                       "q.product_code, q.product_category, q.product_name, q.product_weight, q.response_time_ms, "
                       "q.image_url, (SELECT json_group_array(json_object('created_at', v.created_at, 'updated_at', "
                       "v.updated_at, 'product_code', v.product_code, 'product_category', v.product_category, "
                       "'product_name', v.product_name, 'product_rate', v.product_rate, 'top', v.top)) FROM "
                       "(SELECT * FROM recognition_values WHERE rid = q.id ORDER BY top) AS v), ?, ?, ?, "
                       "strftime('%Y-%m-%dT%H:%M:%SZ', 'now') FROM recognition_queue AS q WHERE q.id = ?",
            use(status), use(reason), use(body), use(row), now;
        session << "PRAGMA foreign_keys = ON", now;
        session << "DELETE FROM recognition_queue WHERE id = ?", use(row), now;
        transaction.commit();
    }
    moveSessionPicture(imagesFolder, rejectedPictureFolder(imagesFolder), sids.front());
    return trimRejected(session, imagesFolder, maxCount);
}

std::uint64_t trimRejected(Poco::Data::Session& session, const std::string& imagesFolder, std::int64_t maxCount) {
    if (maxCount <= 0) return 0;
    Poco::Int64 kept = 0;
    session << "SELECT COUNT(*) FROM rejected_recognitions", into(kept), now;
    Poco::Int64 excess = kept - maxCount;
    if (excess <= 0) return 0;
    std::vector<std::string> sids;
    {
        Poco::Data::Transaction transaction(session);
        session << "SELECT sid FROM rejected_recognitions ORDER BY rejected_at, id LIMIT ?", use(excess), into(sids),
            now;
        session << "DELETE FROM rejected_recognitions WHERE id IN (SELECT id FROM rejected_recognitions ORDER BY "
                   "rejected_at, id LIMIT ?)",
            use(excess), now;
        transaction.commit();
    }
    const std::string folder = rejectedPictureFolder(imagesFolder);
    for (const auto& sid : sids) removeSessionPicture(folder, sid);
    return sids.size();
}

std::vector<std::int64_t> retryRejected(Poco::Data::Session& session, const std::string& imagesFolder,
                                        const std::vector<std::int64_t>& ids) {
    std::vector<Poco::Int64> wanted;
    if (ids.empty()) {
        session << "SELECT id FROM rejected_recognitions ORDER BY id", into(wanted), now;
    } else {
        for (const std::int64_t id : ids) {
            if (!sidOfRejected(session, id).empty()) wanted.push_back(id);
        }
    }
    std::vector<std::pair<std::int64_t, std::string>> moved;
    {
        Poco::Data::Transaction transaction(session);
        for (Poco::Int64 id : wanted) {
            const std::string sid = sidOfRejected(session, id);
            session << std::string("INSERT INTO recognition_queue (id, ") + kRowColumns + ") SELECT id, " +
                           kRowColumns + " FROM rejected_recognitions WHERE id = ?",
                use(id), now;
            session << "INSERT INTO recognition_values (created_at, updated_at, product_code, product_category, "
                       "product_name, product_rate, rid, top) SELECT json_extract(j.value, '$.created_at'), "
                       "json_extract(j.value, '$.updated_at'), json_extract(j.value, '$.product_code'), "
                       "json_extract(j.value, '$.product_category'), json_extract(j.value, '$.product_name'), "
                       "json_extract(j.value, '$.product_rate'), r.id, json_extract(j.value, '$.top') FROM "
                       "rejected_recognitions AS r, json_each(r.recognition_values) AS j WHERE r.id = ?",
                use(id), now;
            session << "DELETE FROM rejected_recognitions WHERE id = ?", use(id), now;
            moved.emplace_back(id, sid);
        }
        transaction.commit();
    }
    std::vector<std::int64_t> done;
    for (const auto& [id, sid] : moved) {
        moveSessionPicture(rejectedPictureFolder(imagesFolder), imagesFolder, sid);
        done.push_back(id);
    }
    return done;
}

RejectedSummary selectRejectedSummary(Poco::Data::Session& session) {
    RejectedSummary summary;
    session << "SELECT COUNT(*) FROM rejected_recognitions", into(summary.count), now;
    // Leaves lastStatus without a value, so "no rejections" stays distinct from a rejection with
    // status 0.
    if (summary.count == 0) return summary;
    Poco::Data::Statement select(session);
    select << "SELECT http_status, http_reason, rejected_at FROM rejected_recognitions ORDER BY rejected_at DESC, "
              "id DESC LIMIT 1";
    select.execute();
    Poco::Data::RecordSet rows(select);
    rows.moveFirst();
    summary.lastStatus = static_cast<int>(integer(rows, 0));
    summary.lastReason = text(rows, 1);
    summary.lastRejectedAt = text(rows, 2);
    return summary;
}

std::vector<RejectedEntry> listRejected(Poco::Data::Session& session, std::int64_t limit) {
    Poco::Int64 count = limit;
    Poco::Data::Statement select(session);
    select << "SELECT id, sid, COALESCE(strftime('%Y-%m-%dT%H:%M:%SZ', created_at), CAST(created_at AS TEXT)), product_code, product_name, http_status, http_reason, "
              "reply_body, rejected_at FROM rejected_recognitions ORDER BY rejected_at DESC, id DESC LIMIT ?",
        use(count);
    select.execute();
    Poco::Data::RecordSet rows(select);
    std::vector<RejectedEntry> entries;
    for (bool more = rows.moveFirst(); more; more = rows.moveNext()) {
        RejectedEntry entry;
        entry.id = integer(rows, 0);
        entry.sid = text(rows, 1);
        entry.createdAt = text(rows, 2);
        entry.productCode = integer(rows, 3);
        entry.productName = text(rows, 4);
        entry.status = static_cast<int>(integer(rows, 5));
        entry.reason = text(rows, 6);
        entry.replyBody = text(rows, 7);
        entry.rejectedAt = text(rows, 8);
        entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace quorbal::Engine::Test
