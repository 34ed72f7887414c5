#include "statistic_route.h"

#include <Poco/Data/Session.h>
#include <Poco/Data/Transaction.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/LocalDateTime.h>

#include "camera_commands.h"
#include "camera_error.h"
#include "prediction_statistics.h"
#include "read_sessions.h"
#include "request_args.h"

namespace quorbal::Engine::Test {
namespace {

using Poco::JSON::Array;
using Poco::JSON::Object;
using Utils::Models::StatisticCounters;

// Members the request leaves out keep these defaults: readOptional overwrites only what it finds.
struct StatisticQuery {
    std::string requestType;
    std::string productCode;
    std::string from = "00-00-00";
    // Evaluated for each query, so a long-running agent follows the calendar; 5 March 2024, local
    // time, gives "05-03-24".
    std::string to = Poco::DateTimeFormatter::format(Poco::LocalDateTime(), "%d-%m-%y");
    std::int64_t limit = -1;
    std::int64_t offset = 0;
};

// Optional members that cannot be read are not a -6200 reply: they fail the request.
void readOptional(const RequestArgs& args, StatisticQuery& query) {
    try {
        if (auto code = args.optionalText("productCode")) query.productCode = *code;
        if (auto from = args.optionalText("startDate")) query.from = *from;
        if (auto to = args.optionalText("endDate")) query.to = *to;
        if (auto limit = args.optionalInteger64("limit")) query.limit = *limit;
        if (auto offset = args.optionalInteger64("offset")) query.offset = *offset;
    } catch (const ArgumentError& error) {
        // Changes the type so that the error leaves as a Poco exception; statisticReply calls this
        // outside its own try, which covers requestType alone.
        throw Poco::DataFormatException(error.what());
    }
}

// A bound in the "%d-%m-%y" form: the query cuts it into day, month and year by position, so any other
// text would silently select another range. "00-00-00" (the default start) is below every date.
bool isShortDate(const std::string& text) {
    if (text.size() != 8 || text[2] != '-' || text[5] != '-') return false;
    for (const std::size_t at : {0, 1, 3, 4, 6, 7})
        if (text[at] < '0' || text[at] > '9') return false;
    const int day = (text[0] - '0') * 10 + (text[1] - '0');
    const int month = (text[3] - '0') * 10 + (text[4] - '0');
    return day <= 31 && month <= 12;
}

// Builds a fresh object on each call, so the caller can add a date to one entry without changing
// another.
Object::Ptr counters(const StatisticCounters& values) {
    Object::Ptr entry = new Object();
    entry->set("weightingsCount", values.weightings_count);
    entry->set("position1Count", values.top_1_count);
    entry->set("position2Count", values.top_2_count);
    entry->set("position3Count", values.top_3_count);
    entry->set("position4Count", values.top_4_count);
    entry->set("position5Count", values.top_5_count);
    entry->set("processedWithPredictionCount", values.processed_with_prediction_count);
    entry->set("processedWithoutPredictionCount", values.processed_without_prediction_count);
    entry->set("processedUnknownPredictionCount", values.processed_unknown_prediction_count);
    return entry;
}

Object::Ptr product(const std::string& code, const Array::Ptr& predictions) {
    Object::Ptr entry = new Object();
    entry->set("code", code);
    entry->set("name", std::string());
    entry->set("predictionDataList", predictions);
    return entry;
}

Array::Ptr query(const StatisticQuery& query, Poco::Data::Session& session) {
    Array::Ptr data = new Array();
    if (!query.productCode.empty()) {
        const auto rows = selectProductStatistics(session, query.productCode, query.requestType, query.from, query.to,
                                                  query.limit, query.offset);
        Array::Ptr predictions = new Array();
        for (const auto& row : rows) {
            Object::Ptr entry = counters(row.counters);
            entry->set("date", row.date);
            predictions->add(entry);
        }
        // Added even when no rows matched: such a code gives one product with an empty list,
        // whereas a summary without rows gives an empty array.
        data->add(product(query.productCode, predictions));
        return data;
    }
    for (const auto& row : selectStatisticsSummary(session, query.requestType, query.from, query.to, query.limit,
                                                   query.offset)) {
        Array::Ptr predictions = new Array();
        predictions->add(counters(row.counters));
        data->add(product(row.product_id, predictions));
    }
    return data;
}

}  // namespace

Object::Ptr statisticReply(const Object& body, ReadSessions& readers) {
    const RequestArgs args(body);
    StatisticQuery request;
    try {
        request.requestType = args.text("requestType");
    } catch (const ArgumentError&) {
        return codeReply(static_cast<int>(Utils::Errors::CameraError::JsonParsingFailed));
    }
    readOptional(args, request);
    if (!isShortDate(request.from) || !isShortDate(request.to))
        return codeReply(static_cast<int>(Utils::Errors::CameraError::JsonParsingFailed));

    Array::Ptr data;
    readers.read([&](Poco::Data::Session& session) {
        Poco::Data::Transaction transaction(session);
        data = query(request, session);
        transaction.commit();
    });
    return dataReply(0, data);
}

}  // namespace quorbal::Engine::Test
