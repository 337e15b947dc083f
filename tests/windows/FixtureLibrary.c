/* A DLL for the loader's tests: built twice, beside the test programs and in other/, each
 * copy answering with its own number. */
__declspec(dllexport) int KexoFixtureAnswer(void) { return FIXTURE_ANSWER; }
__declspec(dllexport) int KexoFixtureData = FIXTURE_ANSWER;
