// A library a local user forces into a signed program through the loader's environment.
extern "C" int tovi_test_preloaded() {
    return 1;
}
