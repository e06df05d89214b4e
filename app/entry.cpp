/*
 * Carries one invocation from its arguments to its exit code. The parse yields either a finished
 * exit or a mode with its options; the storage options are then checked, logging is set up, and a
 * visit over the mode picks the command. Healthcheck and Services run directly, while the other
 * modes get a runtime from run_on_runtime_with that lives just as long as the command. Refused
 * storage options end with 2, a failed runtime or bad server settings with 1.
 */
#include "entry.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "check.hpp"
#include "core/store.hpp"
#include "healthcheck.hpp"
#include "http/runtime/platform.hpp"
#include "http/runtime/runtime.hpp"
#include "logging.hpp"
#include "notify.hpp"
#include "serve/server.hpp"
#include "serve/settings.hpp"
#include "services_list.hpp"
#include "sources/lookup_env.hpp"
#include "storage/command.hpp"

namespace tidewing::app {

std::optional<std::string> refuse_storage_options(const Opts& opts) {
  if (opts.storage_uid_length < 2)
    return "error: the --storage-uid-length (-SUL) value can not be lower than two (2).\n";
  if (!store_mode_from_text(opts.storage_mode))
    return fmt::format("error: the --storage-mode (-SM) value of {} is not supported.\n",
                       utf8::trim_ascii(opts.storage_mode));
  return std::nullopt;
}

namespace {

// Runs one command on a single-threaded runtime built for it; a runtime that cannot be built
// ends the command with "error: {}" and exit code 1.
template <class F>
int run_on_runtime_with(const EnvLookup& env, F command) {
  // Only the construction is inside the try, so an exception from the command itself is not
  // reported here as a failed runtime.
  std::unique_ptr<runtime::Runtime> rt;
  try {
    rt = std::make_unique<runtime::Runtime>();
  } catch (const std::exception& e) {
    write_stderr(fmt::format("error: {}\n", e.what()));
    return 1;
  }
  // Lookup and runtime both live on this frame, so the command must be finished with them before
  // it returns.
  const LookupEnv lookup(env);
  return command(*rt, lookup);
}

}  // namespace

int run_main(std::vector<std::string> args, const EnvLookup& env) {
  ParseOutcome outcome = parse_cli(std::move(args), env);
  if (auto* exit = std::get_if<CliExit>(&outcome)) {
    if (!exit->out.empty()) write_stdout(exit->out);
    if (!exit->err.empty()) write_stderr(exit->err);
    return exit->code;
  }
  // These names refer into outcome, so it has to stay alive until the visit below is done.
  auto& [mode, opts] = std::get<ParsedCli>(outcome);
  if (auto refusal = refuse_storage_options(opts)) {
    write_stderr(*refusal);
    return 2;
  }
  std::string_view log_format;
  if (auto* serve = std::get_if<mode::Serve>(&mode)) {
    // The server's settings are resolved from its own arguments, so the general options are copied
    // there before resolve_settings.
    serve->args.storage_prune_days = opts.storage_prune_days;
    serve->args.storage_uid_length = opts.storage_uid_length;
    // Set only when the option is on; otherwise the value in the server arguments stands.
    if (opts.interpret_emojis) serve->args.emojis = "yes";
    log_format = serve->args.log_format;
  }
  init_logging(mode, opts, log_format);
  auto run_on_runtime = [&](auto command) { return run_on_runtime_with(env, std::move(command)); };
  return std::visit(
      [&](auto& m) -> int {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, mode::Healthcheck>) {
          return run_healthcheck(opts.bind, serve::healthcheck_login(m.args));
        } else if constexpr (std::is_same_v<M, mode::Storage>) {
          return run_on_runtime([&](runtime::Runtime& rt, const Env& e) {
            StdoutOutput out;
            return rt.run_blocking(run_storage(m.words, opts, e, runtime::new_platform(rt), out));
          });
        } else if constexpr (std::is_same_v<M, mode::Serve>) {
          // Settings are resolved before a runtime is built, so bad ones end with 1 and no server
          // started.
          auto state = serve::resolve_settings(m.args);
          if (!state) {
            write_stderr(fmt::format("error: {}\n", state.error()));
            return 1;
          }
          return run_on_runtime([&](runtime::Runtime& rt, const Env&) {
            return serve::run_server(std::move(*state), opts.bind, rt);
          });
        } else if constexpr (std::is_same_v<M, mode::Services>) {
          StdoutOutput out;
          return list_services(opts, out);
        } else if constexpr (std::is_same_v<M, mode::Check>) {
          return run_on_runtime([&](runtime::Runtime& rt, const Env& e) {
            StdoutOutput out;
            return rt.run_blocking(run_check(m.urls, opts, e, runtime::new_platform(rt), out));
          });
        } else {
          return run_on_runtime([&](runtime::Runtime& rt, const Env& e) {
            StdoutOutput out;
            return rt.run_blocking(run_notify(m.urls, opts, e, runtime::new_platform(rt), out));
          });
        }
      },
      mode);
}

}  // namespace tidewing::app
