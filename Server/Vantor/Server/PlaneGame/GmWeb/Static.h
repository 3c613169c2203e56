#pragma once
#include <string>

#include "GmWeb/Routes.h"

namespace GmWeb {

// The browser page: GET /play and /play/<file> answer with files of the web
// folder (VANTOR_WEB_DIR, default ../Web beside ../Config).
bool IsStaticPath(const std::string& path);
RouteReply ServeStatic(const std::string& path, const std::string& webDir);
RouteReply ServeStaticRequest(const Request& req);

}  // namespace GmWeb
