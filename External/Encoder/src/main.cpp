#include <iostream>

int main(int argc, char** argv)
{
    if (argc < 3)
    {
        std::cerr << "Usage: " << (argc > 0 ? argv[0] : "Vorkast") << " <log file> <registry folder>"
                  << std::endl;
        return 1;
    }
    return 0;
}
