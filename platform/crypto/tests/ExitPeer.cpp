// A program whose second thread holds OpenSSL state (an error left in its queue, as a failed
// check leaves it) and ends only while the process exits: its end is in an exit handler
// registered before OpenSSL's first use, so it runs after any clean-up OpenSSL registers then.
// Prints "ready" once the thread holds its state, then returns from main. Under LeakSanitizer
// its exit status is 0 only when that thread's state was freed as the thread ended.

#include <openssl/evp.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>

namespace {

pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
bool holding = false;
bool mayEnd = false;
pthread_t worker;

void* work(void*) {
  // An unknown algorithm: OpenSSL initialises itself and queues an error with data.
  EVP_MD* md = EVP_MD_fetch(nullptr, "no-such-digest", nullptr);
  EVP_MD_free(md);
  pthread_mutex_lock(&lock);
  holding = true;
  pthread_cond_broadcast(&changed);
  while (!mayEnd) pthread_cond_wait(&changed, &lock);
  pthread_mutex_unlock(&lock);
  return nullptr;
}

void endWorker() {
  pthread_mutex_lock(&lock);
  mayEnd = true;
  pthread_cond_broadcast(&changed);
  pthread_mutex_unlock(&lock);
  pthread_join(worker, nullptr);
}

}  // namespace

int main() {
  std::atexit(endWorker);
  if (pthread_create(&worker, nullptr, work, nullptr) != 0) return 2;
  pthread_mutex_lock(&lock);
  while (!holding) pthread_cond_wait(&changed, &lock);
  pthread_mutex_unlock(&lock);
  std::puts("ready");
  std::fflush(stdout);
  return 0;
}
