#include "recognition_records.h"

#include <Poco/Data/RecordSet.h>
#include <Poco/Data/Session.h>
#include <Poco/Data/Statement.h>
#include <Poco/Nullable.h>

#include "statement_cache.h"

namespace quorbal::Engine::Test {

using namespace Poco::Data::Keywords;
using Utils::Models::PredictionSummary;
using Utils::Models::RecognitionQueueEntry;
using Utils::Models::RecognitionValueRow;

namespace {

// NULL reads as an empty string, so callers cannot tell the two apart.
std::string text(Poco::Data::RecordSet& rows, size_t column) {
    const Poco::Dynamic::Var value = rows.value(column);
    return value.isEmpty() ? std::string() : value.convert<std::string>();
}

// NULL and non-numeric text read as 0.
std::int64_t integer(Poco::Data::RecordSet& rows, size_t column) {
    const Poco::Dynamic::Var value = rows.value(column);
    if (value.isEmpty()) return 0;
    try {
        return value.convert<Poco::Int64>();
    } catch (const Poco::Exception&) {
        return 0;
    }
}

// Only NULL becomes 0.0; unlike in integer(), a failed conversion throws to the caller.
double real(Poco::Data::RecordSet& rows, size_t column) {
    const Poco::Dynamic::Var value = rows.value(column);
    return value.isEmpty() ? 0.0 : value.convert<double>();
}

}  // namespace

// Both sides of the comparison are UTC texts of the same form, so text order is time order.
void deleteOldPredictions(Poco::Data::Session& session) {
    CachedStatement(session, "DELETE FROM predictions WHERE created_at < datetime('now', '-10 minutes')").run();
}

void insertPrediction(Poco::Data::Session& session, const std::string& sid, std::int64_t responseTimeMs,
                      const std::vector<std::string>& candidateIds) {
    CachedStatement insert(session,
                           "INSERT INTO predictions (created_at, updated_at, sid, response_time_ms, top1, top2, top3, "
                           "top4, top5) VALUES (CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, ?, ?, ?, ?, ?, ?, ?)");
    insert.bind(sid).bind(responseTimeMs);
    // All five columns are filled whatever the number of candidates: two ids give top1 and top2
    // and leave top3 to top5 as empty strings, while a sixth id is dropped.
    for (size_t i = 0; i < 5; ++i) insert.bind(i < candidateIds.size() ? candidateIds[i] : std::string());
    insert.run();
}

PredictionSummary selectPredictionBySid(Poco::Data::Session& session, const std::string& sid) {
    // The camera may repeat a sid within the retention: the latest result is the one the cashier saw.
    CachedStatement select(session,
                           "SELECT response_time_ms, top1, top2, top3, top4, top5 FROM predictions WHERE sid = ? "
                           "ORDER BY created_at DESC, id DESC LIMIT 1");
    PredictionSummary summary;
    // An unknown sid is not an error: the summary comes back with its defaults and no tops.
    if (!select.bind(sid).step()) return summary;
    summary.response_time_ms = static_cast<std::int32_t>(select.integer(0));
    for (int column = 1; column <= 5; ++column) {
        std::string top = select.text(column);
        // Skips the padding from insertPrediction(). The position in the list equals the column
        // number only while no empty id precedes it: "12", "", "40" would come back as "12", "40".
        if (!top.empty()) summary.tops.push_back(std::move(top));
    }
    return summary;
}

// Removes every row of a repeated sid, not just the latest one that selectPredictionBySid()
// returns.
void deletePredictionsBySid(Poco::Data::Session& session, const std::string& sid) {
    CachedStatement(session, "DELETE FROM predictions WHERE sid = ?").bind(sid).run();
}

std::int64_t insertRecognition(Poco::Data::Session& session, const std::string& sid,
                               const std::string& methodOfSelection, const std::string& positionRelevance,
                               const std::string& productCode, const std::string& productCategory,
                               const std::string& productName, double productWeight, std::int32_t responseTimeMs,
                               std::optional<std::int64_t> pictureBytes) {
    CachedStatement insert(session,
                           "INSERT INTO recognition_queue (created_at, updated_at, sid, method_of_selection, "
                           "position_relevance, product_code, product_category, product_name, product_weight, "
                           "response_time_ms, picture_bytes) VALUES (CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, ?, ?, ?, "
                           "?, ?, ?, ?, ?, ?) RETURNING id");
    insert.bind(sid).bind(methodOfSelection).bind(positionRelevance).bind(productCode).bind(productCategory);
    insert.bind(productName).bind(productWeight).bind(std::int64_t{responseTimeMs}).bind(pictureBytes);
    std::int64_t id = -1;
    if (insert.step()) id = insert.integer(0);
    insert.run();
    return id;
}

// selectRecognitionValues() finds these rows by rid and sorts them by top, so both must be set for
// the values to come back in rank order.
void insertRecognitionValue(Poco::Data::Session& session, const std::string& productCode,
                            const std::string& productCategory, const std::string& productName, double productRate,
                            std::int64_t rid, std::int64_t top) {
    CachedStatement insert(session,
                           "INSERT INTO recognition_values (created_at, updated_at, product_code, product_category, "
                           "product_name, product_rate, rid, top) VALUES (CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, ?, ?, "
                           "?, ?, ?, ?)");
    insert.bind(productCode).bind(productCategory).bind(productName).bind(productRate).bind(rid).bind(top).run();
}

bool isPredictionKept(Poco::Data::Session& session, const std::string& sid) {
    CachedStatement select(session, "SELECT EXISTS (SELECT 1 FROM predictions WHERE sid = ?)");
    return select.bind(sid).step() && select.integer(0) != 0;
}

bool isRecognitionQueued(Poco::Data::Session& session, const std::string& sid) {
    // EXISTS gives one row holding 1 or 0 and stops at the first match, so a repeated sid costs
    // nothing extra.
    CachedStatement select(session, "SELECT EXISTS (SELECT 1 FROM recognition_queue WHERE sid = ?)");
    return select.bind(sid).step() && select.integer(0) != 0;
}

std::optional<RecognitionQueueEntry> selectOldestRecognition(Poco::Data::Session& session) {
    Poco::Data::Statement select(session);
    // Rows of the same second come in insertion order. The time columns are declared INTEGER but hold
    // text, which the connector would read as a number ("2026"): they are read as text.
    select << "SELECT id, CAST(created_at AS TEXT), CAST(updated_at AS TEXT), sid, method_of_selection, "
              "position_relevance, product_code, "
              "product_category, product_name, product_weight, response_time_ms, image_url FROM recognition_queue "
              "ORDER BY created_at, id LIMIT 1";
    select.execute();
    Poco::Data::RecordSet rows(select);
    // An empty queue is told apart from a row of empty values by nullopt.
    if (rows.rowCount() == 0) return std::nullopt;
    rows.moveFirst();
    RecognitionQueueEntry entry;
    entry.id = integer(rows, 0);
    entry.created_at = text(rows, 1);
    entry.updated_at = text(rows, 2);
    entry.sid = text(rows, 3);
    entry.method_of_selection = text(rows, 4);
    entry.position_relevance = text(rows, 5);
    // insertRecognition() takes the code as text but it is read as a number here, so a code such
    // as "A12" comes back as 0.
    entry.product_code = integer(rows, 6);
    entry.product_category = text(rows, 7);
    entry.product_name = text(rows, 8);
    entry.product_weight = real(rows, 9);
    entry.response_time_ms = integer(rows, 10);
    entry.image_url = text(rows, 11);
    return entry;
}

std::vector<RecognitionValueRow> selectRecognitionValues(Poco::Data::Session& session, std::int64_t rid) {
    Poco::Int64 row = rid;
    Poco::Data::Statement select(session);
    // The time columns are cast for the same reason as in selectOldestRecognition(). The column
    // numbers below follow this list, so the two must change together.
    select << "SELECT id, CAST(created_at AS TEXT), CAST(updated_at AS TEXT), product_code, product_category, "
              "product_name, product_rate, rid, top FROM recognition_values WHERE rid = ? ORDER BY top",
        use(row);
    select.execute();
    Poco::Data::RecordSet rows(select);
    std::vector<RecognitionValueRow> values;
    for (bool more = rows.moveFirst(); more; more = rows.moveNext()) {
        RecognitionValueRow value;
        value.id = integer(rows, 0);
        value.created_at = text(rows, 1);
        value.updated_at = text(rows, 2);
        value.product_code = integer(rows, 3);
        value.product_category = text(rows, 4);
        value.product_name = text(rows, 5);
        value.product_rate = real(rows, 6);
        value.rid = integer(rows, 7);
        value.top = integer(rows, 8);
        values.push_back(std::move(value));
    }
    return values;
}

// An id that is no longer queued changes no row and raises no error.
void updateRecognitionImageUrl(Poco::Data::Session& session, const std::string& url, std::int64_t id) {
    std::string urlValue = url;
    Poco::Int64 row = id;
    session << "UPDATE recognition_queue SET image_url = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
        use(urlValue), use(row), now;
}

void deleteRecognition(Poco::Data::Session& session, std::int64_t id) {
    Poco::Int64 row = id;
    session << "PRAGMA foreign_keys = ON", now;
    session << "DELETE FROM recognition_queue WHERE id = ?", use(row), now;
}

QueueSummary selectQueueSummary(Poco::Data::Session& session) {
    // The stored times are UTC texts, as datetime('now') is; the oldest is the first of the queue's index.
    CachedStatement select(session,
                           "SELECT (SELECT recognitions FROM recognition_queue_totals), CAST(strftime('%s', 'now') - "
                           "strftime('%s', (SELECT MIN(created_at) FROM recognition_queue)) AS INTEGER)");
    QueueSummary summary;
    if (!select.step()) return summary;
    summary.depth = select.integer(0);
    if (!select.isNull(1)) summary.oldestAgeSeconds = select.integer(1);
    return summary;
}

QueueTotals selectQueueTotals(Poco::Data::Session& session) {
    CachedStatement select(session, "SELECT recognitions, pictures, picture_bytes FROM recognition_queue_totals");
    QueueTotals totals;
    if (!select.step()) return totals;
    totals.recognitions = select.integer(0);
    totals.pictures = select.integer(1);
    totals.picture_bytes = select.integer(2);
    return totals;
}

}  // namespace quorbal::Engine::Test
