#include <Poco/Environment.h>

#include <iostream>

int main()
{
    std::cout << "MyrtaskServerUI on " << Poco::Environment::osName() << ' '
              << Poco::Environment::osVersion() << ": no server is built yet." << std::endl;
    return 0;
}
