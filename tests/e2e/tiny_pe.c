/* A Windows program that does nothing: the executable the signing tests put
   an update package behind and sign. */
int main(void) { return 0; }
