#include <cstdio>

int main()
{
    std::fputs("Corvane server version 1.0\n", stdout);
    return 0;
}
