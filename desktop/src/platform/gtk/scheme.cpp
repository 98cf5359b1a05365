/*
 * Answers requests for the app's scheme from the embedded web root. A path is resolved to an
 * embedded file, and that file's decoded body sits at the same index in the decoded files. WebKit
 * then gets a 200 response typed by the file's path, or a not-found error.
 */
#include "platform/gtk/runtime.hpp"

namespace murva::platform {

const DecodedFiles& GtkRuntime::files() {
  // The first call waits for the background decode and moves its result in; get() leaves the
  // future invalid, so every later call returns the kept copy.
  if (decoding_.valid()) files_ = decoding_.get();
  return files_;
}

void GtkRuntime::serve(WebKitURISchemeRequest* request) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  const EmbeddedFile* file = resolve_asset(context_.assets, path != nullptr ? path : "/");
  const Result<std::string>* body =
      file != nullptr ? &files()[static_cast<std::size_t>(file - context_.assets.data())] : nullptr;
  if (body == nullptr || !*body) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  gsize size = (*body)->size();
  // The kept bytes live as long as the process.
  GBytes* bytes = g_bytes_new_static((*body)->data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response,
                                              std::string(mime_for_path(file->path)).c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace murva::platform
