#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A small HTTP/1.1 server on 127.0.0.1 standing in for a provider's endpoints (a token
// endpoint, a token-introspection endpoint): every request goes to `handler` (one at a time),
// its answer goes back, and the connection closes. Each connection has a thread of its own, as
// a client may open one before it has anything to send.
class HttpTestServer {
 public:
  struct Request {
    std::string method;
    std::string path;                         // without the query
    std::map<std::string, std::string> form;  // the query's and the form body's fields
  };
  struct Answer {
    int status = 200;
    std::string body;
  };
  using Handler = std::function<Answer(const Request&)>;

  explicit HttpTestServer(Handler handler);
  ~HttpTestServer();

  // Binds a free port (port() tells which).
  bool Listen();
  // Listen, then serve on a thread of its own until the server goes.
  bool Start();
  // Serves on the calling thread for ever (a fixture's child process, after Listen).
  void Serve();
  int port() const { return port_; }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // One GET to the listener at `uri` ("http://127.0.0.1:PORT/"), as a browser sends it, and
  // the status line of its answer.
  static std::string BrowserGet(const std::string& uri, const std::string& query);
  // The requests served so far.
  std::vector<Request> requests();

 private:
  void ServeOne(int connection);

  Handler handler_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> running_{false};
  std::thread thread_;
  std::vector<std::thread> connections_;
  std::mutex lock_;
  std::vector<Request> requests_;
};
