/*
 * Follows one sale through the server's public routes, with a simulated camera behind it: a
 * recognition is fetched, the second candidate is confirmed, and the choice is then looked for in
 * the queue table, the images folder and the statistics. The sid and product id taken from the
 * first reply feed the later steps, so their order matters.
 */
#include <string>

#include <Poco/File.h>
#include <gtest/gtest.h>

#include "camera-sim/camera_sim_server.h"
#include "camera_server_fixture.h"
#include "data_folders.h"

namespace quorbal::Testing {
namespace {

// The road of one sale against the stand-in camera: result, feedback, statistics.
class PointOfSaleRoad : public CameraServerFixture {
protected:
    void SetUp() override {
        // The base set-up goes first because pointCameraAt needs its server; the simulator's port
        // is known only once it has started.
        CameraServerFixture::SetUp();
        CameraSim::SimOptions options;
        options.port = 0;
        simulator_ = std::make_unique<CameraSim::CameraSimServer>(options);
        simulator_->start();
        pointCameraAt(simulator_->port());
    }
    void TearDown() override {
        // The base is torn down while the simulator still runs, the reverse of the set-up.
        CameraServerFixture::TearDown();
        simulator_->stop();
    }

    std::unique_ptr<CameraSim::CameraSimServer> simulator_;
};

TEST_F(PointOfSaleRoad, ARecognitionIsHandedOutConfirmedRecordedAndCounted) {
    const auto result = Poco::JSON::Parser().parse(call("GET", "/api/get_result").body).extract<Poco::JSON::Object::Ptr>();
    ASSERT_EQ(result->getValue<int>("code"), 0);
    const auto data = result->getObject("data");
    const std::string sid = data->getValue<std::string>("sid");
    // More than one candidate is needed, since the second one is confirmed below.
    ASSERT_GT(data->getArray("items")->size(), 1u);
    const std::string second = data->getArray("items")->getObject(1)->getValue<std::string>("id");

    const std::string feedback = R"({"sid":")" + sid + R"(","id":")" + second + R"(","method_of_selection":"recognition"})";
    EXPECT_EQ(call("POST", "/api/result_feedback", feedback).body, R"({"code":0,"data":null})");
    // Index 1 in the items list is stored as "top2", so the stored position counts from one.
    EXPECT_EQ(rows("SELECT position_relevance FROM recognition_queue WHERE sid = '" + sid + "'"),
              std::vector<std::string>{"top2"});
    EXPECT_TRUE(Poco::File(getImagesFolder() + "/" + sid + ".jpg").exists());

    const auto statistic =
        call("POST", "/api/agent/get_statistic", R"({"requestType":"DAYS","productCode":")" + second + R"("})");
    const auto list = Poco::JSON::Parser()
                          .parse(statistic.body)
                          .extract<Poco::JSON::Object::Ptr>()
                          ->getArray("data")
                          ->getObject(0)
                          ->getArray("predictionDataList");
    ASSERT_EQ(list->size(), 1u);
    // The same choice must show up as a second-position hit, and as one sale that had a
    // prediction.
    EXPECT_EQ(list->getObject(0)->getValue<int>("position2Count"), 1);
    EXPECT_EQ(list->getObject(0)->getValue<int>("processedWithPredictionCount"), 1);

    // A sid the camera never handed out is refused; the refusal is relayed and nothing is recorded.
    const auto unknown = call("POST", "/api/result_feedback", R"({"sid":"never-handed-out","id":"1"})");
    // Only inequality with the success body is checked, which leaves the camera's own error code
    // open.
    EXPECT_NE(unknown.body, R"({"code":0,"data":null})");
    EXPECT_TRUE(rows("SELECT id FROM recognition_queue WHERE sid = 'never-handed-out'").empty());
}

}  // namespace
}  // namespace quorbal::Testing
