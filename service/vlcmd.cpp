// Command handlers of the service module, one per command letter. The dispatch (vlsvc.cpp) has
// already read the frame, stamped the request time and applied the gates; each handler takes
// its fields from APayload with GetField, works through the session (SessionOf) and sends
// exactly one reply with SendReply or SendReplyBytes.
//
// Not served yet: every handler answers E with a "not implemented yet" text and value -1, and the
// connection stays open.
#include <string>

#include "service/vldbconn.h"
#include "service/vlframe.h"
#include "service/vlsvc.h"

namespace velmora {
namespace {

std::string NotImplemented(char ACmd, const char* AWhat) {
  return std::string("Command ") + ACmd + " (" + AWhat + ") is not implemented yet";
}

}  // namespace

void TVelmoraDBMiddleware3::CmdSetDatabase(TVLContext& AContext, TBytes& /*APayload*/) {
  SendReply(AContext, rcError, NotImplemented('S', "select connection"), -1);
}

void TVelmoraDBMiddleware3::CmdLogin(TVLContext& AContext, TBytes& /*APayload*/) {
  SendReply(AContext, rcError, NotImplemented('K', "login"), -1);
}

void TVelmoraDBMiddleware3::CmdOpen(TVLContext& AContext, TBytes& /*APayload*/) {
  SendReply(AContext, rcError, NotImplemented('O', "open query"), -1);
}

void TVelmoraDBMiddleware3::CmdExec(TVLContext& AContext, TBytes& /*APayload*/) {
  SendReply(AContext, rcError, NotImplemented('X', "execute statements"), -1);
}

void TVelmoraDBMiddleware3::CmdGetVer(TVLContext& AContext, TBytes& /*APayload*/) {
  SendReply(AContext, rcError, NotImplemented('V', "version"), -1);
}

void TVelmoraDBMiddleware3::CmdGetFile(TVLContext& AContext, TBytes& /*APayload*/,
                                       bool /*AIsLogin*/) {
  SendReply(AContext, rcError, NotImplemented('G', "file download"), -1);
}

void TVelmoraDBMiddleware3::CmdPutFile(TVLContext& AContext, TBytes& /*APayload*/,
                                       bool /*AIsLogin*/) {
  SendReply(AContext, rcError, NotImplemented('P', "file upload"), -1);
}

void TVelmoraDBMiddleware3::CmdUserList(TVLContext& AContext) {
  SendReply(AContext, rcError, NotImplemented('L', "client list"), -1);
}

}  // namespace velmora
