/*
 * Defines a GInputStream subclass that passes reads on to a wrapped stream and reports end of
 * stream once a byte budget is used up. `range_stream_new` stores the base and the budget; each
 * read is capped to what remains and subtracts what actually came back, closing is passed on to
 * the base, and finalize drops the reference to the base.
 */
#include "range_stream.h"

#include <algorithm>

namespace {

struct CorvelRangeStream {
  GInputStream parent;
  GInputStream* base;
  uint64_t remaining;
};

struct CorvelRangeStreamClass {
  GInputStreamClass parent_class;
};

GType corvel_range_stream_get_type();
G_DEFINE_TYPE(CorvelRangeStream, corvel_range_stream, G_TYPE_INPUT_STREAM)

CorvelRangeStream* self_of(gpointer stream) { return reinterpret_cast<CorvelRangeStream*>(stream); }

gssize range_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable,
                  GError** error) {
  auto* self = self_of(stream);
  if (self->remaining == 0) return 0;
  // A 65536-byte read with 1000 bytes left asks the base for 1000; an error (-1) or the base's own
  // end (0) leaves the budget unchanged.
  count = static_cast<gsize>(std::min<uint64_t>(count, self->remaining));
  const gssize read = g_input_stream_read(self->base, buffer, count, cancellable, error);
  if (read > 0) self->remaining -= static_cast<uint64_t>(read);
  return read;
}

gboolean range_close(GInputStream* stream, GCancellable* cancellable, GError** error) {
  return g_input_stream_close(self_of(stream)->base, cancellable, error);
}

void range_finalize(GObject* object) {
  g_clear_object(&self_of(object)->base);
  G_OBJECT_CLASS(corvel_range_stream_parent_class)->finalize(object);
}

void corvel_range_stream_class_init(CorvelRangeStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = range_finalize;
  G_INPUT_STREAM_CLASS(klass)->read_fn = range_read;
  G_INPUT_STREAM_CLASS(klass)->close_fn = range_close;
}

void corvel_range_stream_init(CorvelRangeStream* self) {
  self->base = nullptr;
  self->remaining = 0;
}

}  // namespace

namespace corvel::shell {

GInputStream* range_stream_new(GInputStream* base, uint64_t length) {
  auto* self = self_of(g_object_new(corvel_range_stream_get_type(), nullptr));
  self->base = base;
  self->remaining = length;
  return G_INPUT_STREAM(self);
}

}  // namespace corvel::shell
