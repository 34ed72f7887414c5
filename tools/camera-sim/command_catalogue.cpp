/*
 * Holds the table of commands with the HTTP method of each, and finds an entry by its exact name.
 */
#include "command_catalogue.h"

namespace quorbal::CameraSim {

// The table is built on the first call and lives until the program ends. C++ guarantees that this
// happens once, even with several threads calling at the same time, and the const vector never
// moves its elements afterwards.
const std::vector<CommandSpec>& commandCatalogue() {
    static const std::vector<CommandSpec> catalogue = {
        {"add_item_template", "POST"},      {"get_item_template_list", "POST"}, {"delete_item_template", "POST"},
        {"get_item_list", "GET"},           {"delete_item", "POST"},            {"clear_all_template", "POST"},
        {"export_template", "POST"},        {"export_template_status", "GET"},  {"import_template", "POST"},
        {"import_template_status", "GET"},  {"set_sync_normal", "POST"},        {"set_sync_master", "POST"},
        {"set_sync_slave", "POST"},         {"manual_sync", "POST"},            {"get_sync_status", "GET"},
        {"get_sync_limit", "POST"},         {"set_sync_limit", "POST"},         {"set_sold_out_limit", "POST"},
        {"set_predict_speed", "POST"},      {"get_result", "GET"},              {"set_max_result", "POST"},
        {"result_feedback", "POST"},        {"set_time", "POST"},               {"get_device_info", "GET"},
        {"set_extra_info", "POST"},         {"get_extra_info", "GET"},          {"set_calib", "POST"},
        {"get_calib", "GET"},               {"reset_device", "POST"},           {"reboot", "POST"},
        {"offline_upgrade", "POST"},        {"offline_upgrade_status", "GET"},  {"enable_internet_once", "POST"},
        {"set_learnmode", "POST"},          {"get_learnmode", "GET"},           {"get_board_info", "GET"},
        {"get_image", "POST"},
    };
    return catalogue;
}

// The result points into the shared table, so it stays valid after the call and must not be
// deleted. The comparison is case-sensitive: "get_image" finds the entry with "POST", "Get_Image"
// gives nullptr.
const CommandSpec* findCommand(const std::string& name) {
    for (const auto& command : commandCatalogue()) {
        if (command.name == name) return &command;
    }
    return nullptr;
}

}  // namespace quorbal::CameraSim
