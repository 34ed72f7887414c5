/*
 * Counts recorded recognitions per product in a daily, a monthly and a yearly table, and reads the
 * counters back by date range. countRecognition() drives the writing: it looks up the rows of the
 * current periods, adds to those that exist, inserts the others and then purges old ones. The two
 * select functions turn the request type into a table and two date formats, from which SQLite
 * builds the bounds. The order of the counter columns is shared by the column lists, increments()
 * and countersFrom(), so a new counter has to be placed alike in all of them.
 */
#include "prediction_statistics.h"

#include <array>
#include <stdexcept>

#include <Poco/Data/RecordSet.h>
#include <Poco/Data/Session.h>
#include <Poco/Data/Statement.h>

#include "statement_cache.h"

namespace quorbal::Engine::Test {

using namespace Poco::Data::Keywords;
using Utils::Models::ProductStatisticRow;
using Utils::Models::StatisticCounters;
using Utils::Models::StatisticIds;
using Utils::Models::StatisticSummaryRow;

namespace {

// dateFormat turns the current time into the first day of the period, the date stored in its row:
// on 2026-03-14 the three tables get 2026-03-14, 2026-03-01 and 2026-01-01.
struct Period {
    const char* name;
    const char* table;
    const char* dateFormat;
};

// The order daily, monthly, yearly must match the array of found ids in countRecognition(), which
// walks both with one index.
constexpr std::array<Period, 3> kPeriods = {{
    {"daily", "prediction_daily", "%Y-%m-%d"},
    {"monthly", "prediction_monthly", "%Y-%m-01"},
    {"yearly", "prediction_yearly", "%Y-01-01"},
}};

// An unknown name throws before any SQL is built, so the table name put into a statement is always
// one from kPeriods.
const Period& periodNamed(const std::string& name) {
    for (const auto& period : kPeriods)
        if (name == period.name) return period;
    throw std::invalid_argument("Unknown statistic period: " + name);
}

struct QueryPeriod {
    std::string table;  // empty for an unknown request type: the statement then fails in SQLite
    std::string lower;
    std::string upper;
};

// The formats receive year, month and day in that order and ignore what they have no place for.
// "14-03-26" becomes 2026-03-14 for DAYS, 2026-03-01 or 2026-03-31 for MONTHS, and 2026-01-01 or
// 2026-12-31 for YEARS. Dates are compared as text, so an upper bound of day 31 also works in
// shorter months.
QueryPeriod queryPeriodFor(const std::string& requestType) {
    if (requestType == "DAYS") return {"prediction_daily", "20%02s-%02s-%02s", "20%02s-%02s-%02s"};
    if (requestType == "MONTHS") return {"prediction_monthly", "20%02s-%02s-01", "20%02s-%02s-31"};
    if (requestType == "YEARS") return {"prediction_yearly", "20%02s-01-01", "20%02s-12-31"};
    return {};
}

// t1..t5, then with, without, unknown.
std::array<Poco::Int32, 8> increments(const std::string& positionRelevance, const std::string& kind) {
    // All start at 0, so a position other than "top1" to "top5" adds to none of the five: "top3"
    // sets index 2, while any other text leaves them alone. Exactly one of the last three is set,
    // with an unrecognized kind counted as unknown.
    std::array<Poco::Int32, 8> values{};
    for (int top = 1; top <= 5; ++top)
        if (positionRelevance == "top" + std::to_string(top)) values[top - 1] = 1;
    if (kind == "with_prediction") {
        values[5] = 1;
    } else if (kind == "without_prediction") {
        values[6] = 1;
    } else {
        values[7] = 1;
    }
    return values;
}

// insertStatistic() fills the first column with a literal 1 and the other eight from increments(),
// in this order.
const char* const kCounterColumns =
    "weightings_count, top_1_count, top_2_count, top_3_count, top_4_count, top_5_count, "
    "processed_with_prediction_count, processed_without_prediction_count, processed_unknown_prediction_count";

// Must list the same columns in the same order as kCounterColumns, as countersFrom() reads both by
// position.
const char* const kCounterSums =
    "SUM(weightings_count), SUM(top_1_count), SUM(top_2_count), SUM(top_3_count), SUM(top_4_count), "
    "SUM(top_5_count), SUM(processed_with_prediction_count), SUM(processed_without_prediction_count), "
    "SUM(processed_unknown_prediction_count)";

// Bounds are built in SQL from "%d-%m-%y" text: year, month and day fill the format in that order.
const char* const kDateRange =
    "date BETWEEN format(?, substr(?, 7, 2), substr(?, 4, 2), substr(?, 1, 2)) "
    "AND format(?, substr(?, 7, 2), substr(?, 4, 2), substr(?, 1, 2))";

// The date range, limit and offset of a statistics query, bound in the order the SQL above needs.
struct RangeQuery {
    QueryPeriod period;
    std::string from;
    std::string to;
    Poco::Int64 limit;
    Poco::Int64 offset;

    // use() keeps references to these members, so the object must stay alive and in place until
    // the statement has run. Each date is bound three times, for its year, month and day; with the
    // two formats, limit and offset that makes ten placeholders.
    void bindTo(Poco::Data::Statement& statement) {
        statement, use(period.lower), use(from), use(from), use(from), use(period.upper), use(to), use(to), use(to),
            use(limit), use(offset);
    }
};

// first is the column where the nine counters begin, after the date or product id. NULL reads as
// 0.
StatisticCounters countersFrom(Poco::Data::RecordSet& rows, size_t first) {
    std::array<std::int32_t, 9> values{};
    for (size_t i = 0; i < values.size(); ++i) {
        const Poco::Dynamic::Var value = rows.value(first + i);
        values[i] = value.isEmpty() ? 0 : value.convert<std::int32_t>();
    }
    return {values[0], values[1], values[2], values[3], values[4], values[5], values[6], values[7], values[8]};
}

}  // namespace

StatisticIds findStatisticIds(Poco::Data::Session& session, const std::string& productId) {
    // The one-row subquery keeps a result row even when no table matches, and COALESCE turns each
    // missing id into 0. The compared formats include the year, so a row from the same day or
    // month of an earlier year does not match. LIMIT 1 settles the case of several matching rows.
    CachedStatement select(session,
                           "SELECT COALESCE(d.id, 0), COALESCE(m.id, 0), COALESCE(y.id, 0) FROM (SELECT 1) AS one "
                           "LEFT JOIN prediction_daily d ON d.product_id = ? "
                           "AND strftime('%d-%m-%Y', d.date) = strftime('%d-%m-%Y', datetime('now')) "
                           "LEFT JOIN prediction_monthly m ON m.product_id = ? "
                           "AND strftime('%m-%Y', m.date) = strftime('%m-%Y', datetime('now')) "
                           "LEFT JOIN prediction_yearly y ON y.product_id = ? "
                           "AND strftime('%Y', y.date) = strftime('%Y', datetime('now')) LIMIT 1");
    if (!select.bind(productId).bind(productId).bind(productId).step()) return {0, 0, 0};
    return {select.integer(0), select.integer(1), select.integer(2)};
}

void insertStatistic(Poco::Data::Session& session, const std::string& productId, const std::string& period,
                     const std::string& positionRelevance, const std::string& kind) {
    const Period& target = periodNamed(period);
    // A table name cannot be a bound parameter, so it is joined into the text. strftime() with
    // only a format uses the current UTC time, which gives the start of the period.
    CachedStatement insert(session, std::string("INSERT INTO ") + target.table +
                                        " (created_at, updated_at, date, product_id, " + kCounterColumns +
                                        ") VALUES (CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, strftime(?), ?, 1, ?, ?, ?, "
                                        "?, ?, ?, ?, ?)");
    insert.bind(std::string(target.dateFormat)).bind(productId);
    // The eight values must follow the format and the product id, as their placeholders do.
    for (const std::int64_t value : increments(positionRelevance, kind)) insert.bind(value);
    insert.run();
}

void updateStatistic(Poco::Data::Session& session, std::int64_t id, const std::string& period,
                     const std::string& positionRelevance, const std::string& kind) {
    const Period& target = periodNamed(period);
    CachedStatement update(session,
                           std::string("UPDATE ") + target.table +
                               " SET weightings_count = weightings_count + 1, top_1_count = top_1_count + ?, "
                               "top_2_count = top_2_count + ?, top_3_count = top_3_count + ?, "
                               "top_4_count = top_4_count + ?, top_5_count = top_5_count + ?, "
                               "processed_with_prediction_count = processed_with_prediction_count + ?, "
                               "processed_without_prediction_count = processed_without_prediction_count + ?, "
                               "processed_unknown_prediction_count = processed_unknown_prediction_count + ? "
                               "WHERE id = ?");
    // The increments come before the id because WHERE stands last. Adding 0 leaves the counters
    // that do not apply unchanged, and an id without a row changes nothing.
    for (const std::int64_t value : increments(positionRelevance, kind)) update.bind(value);
    update.bind(id).run();
}

// Age is judged by when the row was created, not by the period it counts: daily and monthly rows
// go after 12 months, yearly rows after 60.
void purgeStatistics(Poco::Data::Session& session) {
    CachedStatement(session, "DELETE FROM prediction_daily WHERE created_at < datetime('now', '-12 months')").run();
    CachedStatement(session, "DELETE FROM prediction_monthly WHERE created_at < datetime('now', '-12 months')").run();
    CachedStatement(session, "DELETE FROM prediction_yearly WHERE created_at < datetime('now', '-60 months')").run();
}

void countRecognition(Poco::Data::Session& session, const std::string& productId,
                      const std::string& positionRelevance, const std::string& kind) {
    const StatisticIds ids = findStatisticIds(session, productId);
    const std::int64_t found[] = {ids.daily, ids.monthly, ids.yearly};
    for (size_t i = 0; i < kPeriods.size(); ++i) {
        // On the first recognition of a new day within a known month, ids such as {0, 7, 3} insert
        // a daily row and update monthly row 7 and yearly row 3.
        if (found[i] != 0) {
            updateStatistic(session, found[i], kPeriods[i].name, positionRelevance, kind);
        } else {
            insertStatistic(session, productId, kPeriods[i].name, positionRelevance, kind);
        }
    }
    purgeStatistics(session);
}

std::vector<ProductStatisticRow> selectProductStatistics(Poco::Data::Session& session, const std::string& productId,
                                                         const std::string& requestType, const std::string& from,
                                                         const std::string& to, std::int64_t limit,
                                                         std::int64_t offset) {
    RangeQuery range{queryPeriodFor(requestType), from, to, limit, offset};
    // use() needs a non-const variable that lives until execute(), hence the copy.
    std::string product = productId;
    Poco::Data::Statement select(session);
    // The date is returned in the same form as the bounds, with a two-digit year: 2026-03-14 as
    // "14-03-26". The product placeholder comes first in the text, so it is bound before the
    // range.
    select << "SELECT strftime('%d-%m-', date) || substr(strftime('%Y', date), 3, 2), " << kCounterColumns
           << " FROM " << range.period.table << " WHERE product_id = ? AND " << kDateRange
           << " ORDER BY created_at LIMIT ? OFFSET ?",
        use(product);
    range.bindTo(select);
    select.execute();
    Poco::Data::RecordSet rows(select);
    std::vector<ProductStatisticRow> result;
    // moveFirst() returns false for an empty result, which then gives an empty vector.
    for (bool more = rows.moveFirst(); more; more = rows.moveNext()) {
        const Poco::Dynamic::Var date = rows.value(0);
        result.push_back({date.isEmpty() ? std::string() : date.convert<std::string>(), countersFrom(rows, 1)});
    }
    return result;
}

std::vector<StatisticSummaryRow> selectStatisticsSummary(Poco::Data::Session& session,
                                                         const std::string& requestType, const std::string& from,
                                                         const std::string& to, std::int64_t limit,
                                                         std::int64_t offset) {
    RangeQuery range{queryPeriodFor(requestType), from, to, limit, offset};
    Poco::Data::Statement select(session);
    // Limit and offset apply after grouping, so they count products, not period rows; sorting by
    // product id keeps the pages in a fixed order.
    select << "SELECT product_id, " << kCounterSums << " FROM " << range.period.table << " WHERE " << kDateRange
           << " GROUP BY product_id ORDER BY product_id LIMIT ? OFFSET ?";
    range.bindTo(select);
    select.execute();
    Poco::Data::RecordSet rows(select);
    std::vector<StatisticSummaryRow> result;
    for (bool more = rows.moveFirst(); more; more = rows.moveNext()) {
        result.push_back({rows.value(0).convert<std::string>(), countersFrom(rows, 1)});
    }
    return result;
}

}  // namespace quorbal::Engine::Test
