#pragma once

// Names and texts that the broker daemon, the service helper and the clients share.

// The broker daemon's own named service.
inline constexpr const char* kOVNXPCBrokerServiceName = "com.orvane.xpc.broker";
// What every control channel and the broker daemon answer to statusWithReply.
inline constexpr const char* kOVNXPCStatusVersion = "1.4";

// Posted once when the broker daemon starts (no object, no user info).
inline constexpr const char* kOVNXPCBrokerServerDidStartNotification =
    "com.orvane.xpc.broker.notification.serverdidstart";
// Posted when a client asks for a name that is not registered; user info "requestName".
inline constexpr const char* kOVNXPCRegistrationRequestNotification =
    "com.orvane.xpc.notification.registration";
inline constexpr const char* kOVNXPCRequestNameKey = "requestName";
// Posted after a registration succeeded; user info "registeredName".
inline constexpr const char* kOVNXPCRegisteredNotification =
    "com.orvane.xpc.notification.registered";
inline constexpr const char* kOVNXPCRegisteredNameKey = "registeredName";
