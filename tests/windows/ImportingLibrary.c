/* A DLL that needs the planted one (kexo_win_planted.dll) by its bare name, as a plugin needs
 * OpenSSL's DLLs: the loader looks for it beside this DLL, beside the program and in the
 * system's folder only. */
__declspec(dllimport) int KexoPlantedAnswer(void);

__declspec(dllexport) int KexoImporterAnswer(void) { return KexoPlantedAnswer(); }
