#pragma once
#include <nlohmann/json.hpp>
#include <string>

namespace Module {

// The envelope of every /dev/ reply: {"code":..,"message":..,"data":..}.
struct SqlResponse {
  int64_t Code = 200;
  std::string Message = "成功";
  nlohmann::ordered_json Data = nullptr;

  std::string Render() const {
    nlohmann::ordered_json j;
    j["code"] = Code;
    j["message"] = Message;
    j["data"] = Data;
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
};

}  // namespace Module
