/*
 * Runs Secret Service lookups, stores and erases asynchronously on one background thread that owns
 * a private GLib main context. Each public call packs its schema, attributes, label, secret and
 * completion into a shared Operation and posts it to that thread. There, start arms a time-out,
 * opens the service, unlocks the default collection if needed, then dispatches by kind. Every
 * libsecret call carries a heap-allocated continuation that the trampoline owns and runs once.
 * Whichever comes first of the time-out, an error or the final result calls finish, which hands
 * the Result to the completion at most once, on the worker thread.
 */
#include "platform/keyring.hpp"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <atomic>
#include <memory>
#include <thread>

namespace platform::keyring {
namespace {

// Time-out in milliseconds, read when start creates an operation's timer, so a change affects only
// operations started afterwards. It is atomic so that set_operation_timeout and the worker thread
// can use it without a data race.
std::atomic<long long> g_timeout_ms{120000};

// The thread that owns the keyring's main context; it runs until the process ends.
struct Worker {
  // The thread pushes this as its thread-default context, so libsecret calls started there deliver
  // their async results back on the same thread.
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
};

Worker& worker() {
  // Built on first use through a thread-safe static initialiser, so only one thread is ever
  // started. The Worker is never deleted, so the pointer the detached thread holds stays valid.
  static Worker* w = [] {
    auto* made = new Worker;
    made->context = g_main_context_new();
    made->loop = g_main_loop_new(made->context, FALSE);
    std::thread([made] {
      g_main_context_push_thread_default(made->context);
      g_main_loop_run(made->loop);
    }).detach();
    return made;
  }();
  return *w;
}

using Task = std::function<void()>;

// g_main_context_invoke_full runs the task at once if the caller already owns the worker context,
// otherwise it queues it there. The heap copy is deleted by the destroy notify after the single
// run that G_SOURCE_REMOVE ends.
void run_on_worker(Task task) {
  g_main_context_invoke_full(
      worker().context, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<Task*>(data))();
        return G_SOURCE_REMOVE;
      },
      new Task(std::move(task)), [](gpointer data) { delete static_cast<Task*>(data); });
}

// A continuation for one asynchronous libsecret call.
using Step = std::function<void(GAsyncResult*)>;

// Shared ready callback that takes ownership of the Step made by step(), so the Step is deleted
// after it runs, even when the continuation returns early.
void step_trampoline(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Step> step(static_cast<Step*>(data));
  (*step)(result);
}

// Boxes a continuation as user_data; ownership passes to step_trampoline, so each pointer must be
// given to exactly one async call.
gpointer step(Step fn) {
  return new Step(std::move(fn));
}

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

enum class Kind { Lookup, Store, Erase };

// State of one request, held through shared_ptr by every pending continuation, so it lives until
// the last of them has run; the destructor releases the GLib objects it holds.
struct Operation {
  Kind kind = Kind::Lookup;
  SecretSchema* schema = nullptr;
  GHashTable* attributes = nullptr;
  std::string label;
  SecretBytes secret;
  Done done;

  // Cancelled by the time-out so that pending libsecret calls end early with an error.
  GCancellable* cancellable = g_cancellable_new();
  GSource* timer = nullptr;
  // Lets error_result report the cancellation caused by a time-out as a time-out instead of as an
  // I/O error.
  std::atomic<bool> timed_out{false};
  // Null until the open in start succeeds, hence the check in the destructor.
  SecretService* service = nullptr;

  ~Operation() {
    if (timer) {
      // The timer is still attached here if finish never ran; destroy detaches it and unref drops
      // the reference from g_timeout_source_new.
      g_source_destroy(timer);
      g_source_unref(timer);
    }
    if (service) g_object_unref(service);
    if (attributes) g_hash_table_unref(attributes);
    if (schema) secret_schema_unref(schema);
    g_object_unref(cancellable);
  }
};
using OperationPtr = std::shared_ptr<Operation>;

// The first call moves done out and clears it, so any later result returns at the check, for
// example a libsecret reply arriving after a time-out. Destroying the timer keeps a pending
// time-out from firing once an answer is in.
void finish(const OperationPtr& op, Result result) {
  if (!op->done) return;
  Done done = std::move(op->done);
  // A moved-from std::function has an unspecified state, so it is cleared explicitly for the check
  // above.
  op->done = nullptr;
  if (op->timer) g_source_destroy(op->timer);
  done(std::move(result));
}

Result error_result(const Operation& op, GError* error) {
  Result r;
  // After a time-out every error is reported as the time-out, because the cancel it triggered is
  // what produced the error.
  if (op.timed_out.load()) {
    r.status = Status::NoAccess;
    r.message = "the Secret Service did not answer in time";
    return r;
  }
  // D-Bus and I/O errors and a locked item mean the service could not be reached or used
  // (NoAccess); any other error is a Failure.
  const bool unreachable = error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR ||
                           (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED);
  r.status = unreachable ? Status::NoAccess : Status::Failure;
  // Removes the remote D-Bus error name that GDBus puts in front of the message, leaving the
  // service's own text.
  if (g_dbus_error_is_remote_error(error)) g_dbus_error_strip_remote_error(error);
  r.message = error->message ? error->message : "unknown error";
  return r;
}

void fail(const OperationPtr& op, GError* error) {
  // Owning the error frees it after the result has been built from it.
  ErrorPtr owned(error);
  finish(op, error_result(*op, error));
}

void run_lookup(const OperationPtr& op) {
  // UNLOCK and LOAD_SECRETS let the search unlock matching items and load their secrets in the
  // same call.
  auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                              SECRET_SEARCH_LOAD_SECRETS);
  secret_service_search(op->service, op->schema, op->attributes, flags, op->cancellable,
                        step_trampoline, step([op](GAsyncResult* res) {
                          GError* error = nullptr;
                          GList* items = secret_service_search_finish(op->service, res, &error);
                          if (error) return fail(op, error);
                          Result r;
                          r.status = Status::NotFound;
                          // Items are walked in order: a locked item ends the walk with NoAccess,
                          // an item without a loaded secret is skipped, and the first secret found
                          // ends it with Ok. An empty list, or items with no secret at all, leave
                          // NotFound.
                          for (GList* l = items; l; l = l->next) {
                            auto* item = static_cast<SecretItem*>(l->data);
                            if (secret_item_get_locked(item)) {
                              r.status = Status::NoAccess;
                              r.message = "the keyring stayed locked";
                              break;
                            }
                            SecretValue* value = secret_item_get_secret(item);
                            if (!value) continue;
                            gsize length = 0;
                            const gchar* bytes = secret_value_get(value, &length);
                            r.secret = SecretBytes(std::span<const std::uint8_t>(
                                reinterpret_cast<const std::uint8_t*>(bytes), length));
                            secret_value_unref(value);
                            r.status = Status::Ok;
                            break;
                          }
                          // Frees the list and drops the reference on each item the search
                          // returned.
                          g_list_free_full(items, g_object_unref);
                          finish(op, std::move(r));
                        }));
}

void run_store(const OperationPtr& op) {
  // An empty secret may have no data pointer, so a pointer to an empty literal is passed with
  // length 0.
  const gchar* bytes = op->secret.empty() ? "" : reinterpret_cast<const gchar*>(op->secret.data());
  SecretValue* value =
      secret_value_new(bytes, static_cast<gssize>(op->secret.size()), "application/octet-stream");
  // secret_value_new copies the bytes, so the plaintext is cleared from the Operation while the
  // store is still pending.
  op->secret.clear();
  secret_service_store(op->service, op->schema, op->attributes, SECRET_COLLECTION_DEFAULT,
                       op->label.c_str(), value, op->cancellable, step_trampoline,
                       step([op](GAsyncResult* res) {
                         GError* error = nullptr;
                         gboolean stored = secret_service_store_finish(op->service, res, &error);
                         if (error) return fail(op, error);
                         Result r;
                         r.status = stored ? Status::Ok : Status::Failure;
                         if (!stored) r.message = "the item was not stored";
                         finish(op, std::move(r));
                       }));
  secret_value_unref(value);
}

// Clears every item matching the attributes; false with no error means nothing matched, reported
// as NotFound.
void run_erase(const OperationPtr& op) {
  secret_service_clear(op->service, op->schema, op->attributes, op->cancellable, step_trampoline,
                       step([op](GAsyncResult* res) {
                         GError* error = nullptr;
                         gboolean deleted = secret_service_clear_finish(op->service, res, &error);
                         if (error) return fail(op, error);
                         Result r;
                         r.status = deleted ? Status::Ok : Status::NotFound;
                         finish(op, std::move(r));
                       }));
}

// Reached only once the service is open and the default collection is unlocked or absent.
void run_kind(const OperationPtr& op) {
  switch (op->kind) {
    case Kind::Lookup:
      return run_lookup(op);
    case Kind::Store:
      return run_store(op);
    case Kind::Erase:
      return run_erase(op);
  }
}

// The default collection, unlocked first when it is locked (the daemon may prompt).
void unlock_default_then_run(const OperationPtr& op) {
  // Looks up the default alias without loading its items. If there is no such collection or it is
  // already unlocked, the operation runs at once; otherwise the service is asked to unlock it, and
  // the operation runs only after that succeeds.
  secret_collection_for_alias(
      op->service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, op->cancellable,
      step_trampoline, step([op](GAsyncResult* res) {
        GError* error = nullptr;
        SecretCollection* collection = secret_collection_for_alias_finish(res, &error);
        if (error) return fail(op, error);
        if (!collection || !secret_collection_get_locked(collection)) {
          if (collection) g_object_unref(collection);
          return run_kind(op);
        }
        // The list takes over the collection reference and is freed, together with it, in the
        // unlock continuation that captures it.
        GList* objects = g_list_append(nullptr, collection);
        secret_service_unlock(op->service, objects, op->cancellable, step_trampoline,
                              step([op, objects](GAsyncResult* res) {
                                GError* error = nullptr;
                                GList* unlocked = nullptr;
                                gint count = secret_service_unlock_finish(op->service, res,
                                                                          &unlocked, &error);
                                // Both lists are freed before the error check, so neither leaks on
                                // the fail path.
                                g_list_free_full(unlocked, g_object_unref);
                                g_list_free_full(objects, g_object_unref);
                                if (error) return fail(op, error);
                                // An unlock that reports no unlocked object and no error leaves
                                // the collection locked, so it is reported as NoAccess.
                                if (count <= 0) {
                                  Result r;
                                  r.status = Status::NoAccess;
                                  r.message = "the keyring stayed locked";
                                  return finish(op, std::move(r));
                                }
                                run_kind(op);
                              }));
      }));
}

void start(const OperationPtr& op) {
  // The timer is armed before the service is opened, so the limit covers the whole chain of open,
  // unlock and operation; with the default of 120000 it fires two minutes after start unless
  // finish destroys it first.
  op->timer = g_timeout_source_new(static_cast<guint>(g_timeout_ms.load()));
  // On time-out the call answers at once; whatever libsecret still reports is dropped.
  g_source_set_callback(
      op->timer,
      [](gpointer data) -> gboolean {
        // The timer holds only a weak_ptr, so an armed timer never keeps an Operation alive; if
        // the Operation is already gone the callback does nothing.
        if (OperationPtr operation = static_cast<std::weak_ptr<Operation>*>(data)->lock()) {
          operation->timed_out = true;
          // Pending libsecret calls then complete with an error, and their continuations reach
          // finish, which returns early because done is already cleared.
          g_cancellable_cancel(operation->cancellable);
          Result r;
          r.status = Status::NoAccess;
          r.message = "the Secret Service did not answer in time";
          finish(operation, std::move(r));
        }
        return G_SOURCE_REMOVE;
      },
      new std::weak_ptr<Operation>(op),
      [](gpointer data) { delete static_cast<std::weak_ptr<Operation>*>(data); });
  g_source_attach(op->timer, worker().context);
  // The session is opened so that secrets can be transferred; the service stored in op->service is
  // released by the destructor.
  secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, op->cancellable,
                      step_trampoline, step([op](GAsyncResult* res) {
                        GError* error = nullptr;
                        op->service = secret_service_open_finish(res, &error);
                        if (error) return fail(op, error);
                        unlock_default_then_run(op);
                      }));
}

// Declares every named attribute as a string; the types table only borrows the names' c_str
// pointers and is released before return.
SecretSchema* make_schema(const Schema& schema) {
  GHashTable* types = g_hash_table_new(g_str_hash, g_str_equal);
  for (const std::string& name : schema.attributes) {
    g_hash_table_insert(types, const_cast<char*>(name.c_str()),
                        GINT_TO_POINTER(SECRET_SCHEMA_ATTRIBUTE_STRING));
  }
  // With SECRET_SCHEMA_NONE the schema name is matched as well as the attributes.
  SecretSchema* made = secret_schema_newv(schema.name.c_str(), SECRET_SCHEMA_NONE, types);
  g_hash_table_unref(types);
  return made;
}

GHashTable* make_attributes(const Attributes& attributes) {
  // Keys and values are duplicated and freed with the table, so it does not depend on the caller's
  // strings; a repeated name keeps the later value.
  GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  for (const auto& [name, value] : attributes) {
    g_hash_table_insert(table, g_strdup(name.c_str()), g_strdup(value.c_str()));
  }
  return table;
}

// Builds the Operation and posts start to the worker, so every GLib object of the request is used
// on the worker thread, where done is later called.
void submit(Kind kind, const Schema& schema, Attributes attributes, std::string label,
            SecretBytes secret, Done done) {
  auto op = std::make_shared<Operation>();
  op->kind = kind;
  op->schema = make_schema(schema);
  op->attributes = make_attributes(attributes);
  op->label = std::move(label);
  op->secret = std::move(secret);
  op->done = std::move(done);
  run_on_worker([op] { start(op); });
}

}  // namespace

void lookup(const Schema& schema, Attributes attributes, Done done) {
  submit(Kind::Lookup, schema, std::move(attributes), {}, {}, std::move(done));
}

void store(const Schema& schema, Attributes attributes, std::string label, SecretBytes secret,
           Done done) {
  submit(Kind::Store, schema, std::move(attributes), std::move(label), std::move(secret),
         std::move(done));
}

void erase(const Schema& schema, Attributes attributes, Done done) {
  submit(Kind::Erase, schema, std::move(attributes), {}, {}, std::move(done));
}

// Zero or negative durations become 1 ms, so every operation still gets a timer that fires.
void set_operation_timeout(std::chrono::milliseconds timeout) {
  g_timeout_ms = timeout.count() > 0 ? timeout.count() : 1;
}

}  // namespace platform::keyring
