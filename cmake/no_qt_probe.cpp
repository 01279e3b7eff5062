// An empty program linked with every object of one library: it links only when nothing in that
// library needs a symbol its own dependencies lack.
int main() { return 0; }
