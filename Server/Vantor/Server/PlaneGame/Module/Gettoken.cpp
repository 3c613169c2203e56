/*
 * Wraps a freshly issued token in a fixed success response, whatever IssueToken returns.
 */
#include "Module/Gettoken.h"

#include "GmWeb/Token.h"

namespace Module {

SqlResponse Gettoken() {
  constexpr uint32_t kHour = 3600;
  return SqlResponse{200, "成功", GmWeb::IssueToken("1", 1, GmWeb::kRoleSubscriber, kHour, kHour)};
}

}  // namespace Module
