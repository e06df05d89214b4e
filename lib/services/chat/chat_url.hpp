// What several chat kinds read from their URLs alike: the token and query rows they describe
// the same way (the host and port of a self-hosted server, the bot name, the image switch, the
// "to" and "token" query arguments, the list of targets, templates and the Discord-style
// options) and the targets of path and query.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/registry.hpp"

namespace tidewing::services {

inline constexpr std::string_view kChatTargetSets[] = {"targets"};
inline constexpr std::string_view kChatTokenSets[] = {"token"};

inline constexpr ArgSpec kChatHostArg = {.key = "host", .name = "Hostname", .required = true};
inline constexpr ArgSpec kChatPortArg = {
    .key = "port", .name = "Port", .type = ArgType::Int, .min = 1, .max = 65535};
inline constexpr ArgSpec kChatBotnameArg = {.key = "botname", .name = "Bot Name"};
inline constexpr ArgSpec kChatImageArg = {
    .key = "image", .name = "Include Image", .type = ArgType::Bool, .default_value = "yes"};
inline constexpr ArgSpec kChatToArg = {.key = "to", .sets = kChatTargetSets};
inline constexpr ArgSpec kChatTokenArg = {.key = "token", .sets = kChatTokenSets};
inline constexpr ArgSpec kChatTemplateArg = {
    .key = "template", .name = "Template Path", .secret = true};
inline constexpr ArgSpec kChatTemplateTokensArg = {
    .key = "tokens", .name = "Template Tokens", .prefix = ":"};

// The message options of the Discord-style webhooks (Discord, Fluxer).
inline constexpr std::string_view kDiscordUrlAlias[] = {"url"};
inline constexpr ArgSpec kDiscordAvatarArg = {
    .key = "avatar", .name = "Avatar Image", .type = ArgType::Bool, .default_value = "yes"};
inline constexpr ArgSpec kDiscordAvatarUrlArg = {.key = "avatar_url", .name = "Avatar URL"};
inline constexpr ArgSpec kDiscordFieldsArg = {
    .key = "fields", .name = "Use Fields", .type = ArgType::Bool, .default_value = "yes"};
inline constexpr ArgSpec kDiscordFlagsArg = {
    .key = "flags", .name = "Discord Flags", .type = ArgType::Int, .min = 0};
inline constexpr ArgSpec kDiscordFooterArg = {
    .key = "footer", .name = "Display Footer", .type = ArgType::Bool, .default_value = "no"};
inline constexpr ArgSpec kDiscordFooterLogoArg = {
    .key = "footer_logo", .name = "Footer Logo", .type = ArgType::Bool, .default_value = "yes"};
inline constexpr ArgSpec kDiscordHrefArg = {
    .key = "href", .name = "URL", .aliases = kDiscordUrlAlias};
inline constexpr ArgSpec kDiscordImageArg = {
    .key = "image", .name = "Include Image", .type = ArgType::Bool, .default_value = "no"};
inline constexpr ArgSpec kDiscordPingArg = {
    .key = "ping", .name = "Ping Users/Roles", .type = ArgType::List, .delim = ", "};
inline constexpr ArgSpec kDiscordThreadArg = {.key = "thread", .name = "Thread ID"};
inline constexpr ArgSpec kDiscordTtsArg = {
    .key = "tts", .name = "Text To Speech", .type = ArgType::Bool, .default_value = "no"};

// The items of the path, then the distinct items of a non-empty "to" query value.
std::vector<std::string> path_and_to_targets(const ParsedUrl& url);

}  // namespace tidewing::services
